#include "slices/slice_family.h"

#include "encodings/slices.h"
#include "slices/slice_kernels.h"

namespace varnhold {
namespace {

// The piece tasks read the nibble slices too; the nibble slices are a view the family shares.
bool readsNibbleSlices(const PackSelection& selection) {
    return selection.reads(RepNbs) || selection.reads(RepEpt) || selection.sharedViews();
}

class SliceRun : public FamilyRun {
  public:
    void pack(const Corpus& corpus, const PackSelection& selection) override {
        if (readsNibbleSlices(selection)) nbs_ = packNibbleSlices(corpus.positions);
        if (selection.reads(RepEpt)) tasks_ = buildEasyPieceTasks(corpus.positions);
        if (selection.reads(RepCtb)) ctb_ = packColorTypeSlices(corpus.positions);
    }

    // The piece tasks' bytes (bytesPerBoard(RepEpt)) include the slices they read.
    PackedBytes packedBytes(const PackSelection& selection) const override {
        const uint64_t bytes = (selection.reads(RepEpt)        ? bytesPerBoard(RepEpt)
                                : readsNibbleSlices(selection) ? bytesPerBoard(RepNbs)
                                                               : 0) +
                               (selection.reads(RepCtb) ? bytesPerBoard(RepCtb) : 0);
        return {bytes, bytes};
    }

    void upload(UploadStage stage, DeviceBuffers& buffers, SharedDeviceViews& shared) override {
        if (stage == UploadStage::NibbleSlices) {
            nbsDevice_ = uploadNibbleSlices(nbs_, buffers);
            shared.easy = [boards = nbsDevice_](int side, const uint32_t* indices, uint32_t count,
                                                const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
                launchNibbleSliceEasyIndexed(side, boards, indices, count, shape, first, partials);
            };
            nbs_ = NibbleSliceLanes{};
        }
        if (stage == UploadStage::PieceTasks) {
            tasksDevice_ = uploadEasyPieceTasks(tasks_, buffers);
            taskCount_ = static_cast<uint32_t>(tasks_.board.size());
            tasks_ = EasyPieceTasks{};
        }
        if (stage == UploadStage::ColorTypeSlices) {
            ctbDevice_ = uploadColorTypeSlices(ctb_, buffers);
            ctb_ = ColorTypeSliceLanes{};
        }
    }

    Launcher launcher(Representation rep, WorkMode mode, uint32_t lanes, const LaunchShape& shape,
                      const RunContext& run) const override {
        const int side = run.firstPosition.sideToMove;
        if (rep == RepCtb) {
            return [this, mode, side, shape](uint32_t* first, uint64_t* partials) {
                launchColorTypeSliceVariant(mode, side, ctbDevice_, shape, first, partials);
            };
        }
        if (rep == RepEpt) {
            return [this, side, shape](uint32_t* first, uint64_t* partials) {
                launchEasyPieceTasks(side, nbsDevice_, tasksDevice_, taskCount_, shape, first, partials);
            };
        }
        return [this, mode, lanes, side, shape](uint32_t* first, uint64_t* partials) {
            launchNibbleSliceVariant(mode, lanes, side, nbsDevice_, shape, first, partials);
        };
    }

  private:
    NibbleSliceLanes nbs_;
    EasyPieceTasks tasks_;
    ColorTypeSliceLanes ctb_;
    NibbleSliceSoaDevice nbsDevice_{};
    EasyPieceTaskDevice tasksDevice_{};
    ColorTypeSliceSoaDevice ctbDevice_{};
    uint32_t taskCount_ = 0;
};

bool hasKernel(Representation rep, WorkMode mode) {
    switch (rep) {
        case RepNbs:
            return mode <= ModeAllpt || mode == ModeLegalx || mode == ModeLegalf ||
                   (mode >= ModeLegale && mode <= ModeLegaletg);
        case RepCtb: return mode <= ModeAllpt || mode == ModeLegalef;
        case RepEpt: return true;
        default: return false;
    }
}

// No slice layout carries castling or en passant: none of its counts is a full legal count.
bool neverFullLegal(Representation, WorkMode) {
    return false;
}

std::unique_ptr<FamilyRun> start() {
    return std::make_unique<SliceRun>();
}

}  // namespace

const Family SLICE_FAMILY = {
    "slices", (1u << RepNbs) | (1u << RepCtb) | (1u << RepEpt), hasKernel, neverFullLegal, start,
};

}  // namespace varnhold
