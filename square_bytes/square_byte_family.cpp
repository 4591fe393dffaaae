#include "square_bytes/square_byte_family.h"

#include "encodings/square_bytes.h"
#include "square_bytes/square_byte_kernels.h"

namespace varnhold {
namespace {

constexpr uint32_t SQUARE_BYTE_REPS =
    (1u << RepNb32t) | (1u << RepNb32a) | (1u << RepNb64) | (1u << RepSq8w) | (1u << RepSq8wa) | (1u << RepSq8s);

class SquareByteRun : public FamilyRun {
  public:
    void pack(const Corpus& corpus, const PackSelection& selection) override {
        if (const uint32_t reps = selection.readsOf(SQUARE_BYTE_REPS)) packs_ = packSquareBytes(corpus.positions, reps);
    }

    // Each layout packed takes its representation's bytes a board, on the host and on the device alike.
    PackedBytes packedBytes(const PackSelection& selection) const override {
        const uint64_t bytes = layoutBytesPerBoard(selection.readsOf(SQUARE_BYTE_REPS));
        return {bytes, bytes};
    }

    void upload(UploadStage stage, DeviceBuffers& buffers, SharedDeviceViews&) override {
        if (stage != UploadStage::SquareBytes) return;
        device_ = uploadSquareBytes(packs_, buffers);
        packs_ = SquareBytePacks{};
    }

    Launcher launcher(Representation rep, WorkMode mode, uint32_t lanes, const LaunchShape& shape,
                      const RunContext&) const override {
        return [this, rep, mode, lanes, shape](uint32_t* first, uint64_t* partials) {
            launchSquareByteVariant(rep, mode, lanes, device_, shape, first, partials);
        };
    }

  private:
    SquareBytePacks packs_;
    SquareByteBuffers device_;
};

bool hasKernel(Representation, WorkMode mode) {
    return mode <= ModeAllpt;
}
bool neverFullLegal(Representation, WorkMode) {
    return false;
}
std::unique_ptr<FamilyRun> start() {
    return std::make_unique<SquareByteRun>();
}

}  // namespace

const Family SQUARE_BYTE_FAMILY = {
    "square bytes", SQUARE_BYTE_REPS, hasKernel, neverFullLegal, start,
};

}  // namespace varnhold
