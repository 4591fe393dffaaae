#include "planes/plane_family.h"

#include "encodings/planes.h"
#include "gpu/upload.h"
#include "planes/plane_kernels.h"

namespace varnhold {
namespace {

constexpr uint32_t PLANE_REPS =
    (1u << RepBp) | (1u << RepSoa) | (1u << RepCp) | (1u << RepPl) | (1u << RepOl) | (1u << RepOt) | (1u << RepOts);

class PlaneRun : public FamilyRun {
  public:
    void pack(const Corpus& corpus, const PackSelection& selection) override {
        if (const uint32_t reps = selection.readsOf(PLANE_REPS)) packs_ = packPlanes(corpus.positions, reps);
    }

    // Each layout packed takes its representation's bytes a board, on the host and on the device alike.
    PackedBytes packedBytes(const PackSelection& selection) const override {
        const uint64_t bytes = layoutBytesPerBoard(selection.readsOf(PLANE_REPS));
        return {bytes, bytes};
    }

    // The records, the soa lanes and the ots lanes each go once they are on the device.
    void upload(UploadStage stage, DeviceBuffers& buffers, SharedDeviceViews&) override {
        if (stage == UploadStage::PlaneRecords) {
            uploadPlaneRecords(packs_, buffers, device_);
            releaseHost(packs_.bitplane);
            releaseHost(packs_.colorPlane);
            releaseHost(packs_.pieceList);
            releaseHost(packs_.ownList);
            releaseHost(packs_.ownType);
        }
        if (stage == UploadStage::Soa) {
            uploadSoa(packs_, buffers, device_);
            packs_.soa = SoaLanes{};
        }
        if (stage == UploadStage::OwnTypeSoa) {
            uploadOwnTypeSoa(packs_, buffers, device_);
            packs_.ots = OwnTypeSoaLanes{};
        }
    }

    Launcher launcher(Representation rep, WorkMode mode, uint32_t lanes, const LaunchShape& shape,
                      const RunContext& run) const override {
        const int side = run.firstPosition.sideToMove;
        return [this, rep, mode, lanes, side, shape](uint32_t* first, uint64_t* partials) {
            launchPlaneVariant(rep, mode, lanes, side, device_, shape, first, partials);
        };
    }

  private:
    PlanePacks packs_;
    PlaneBuffers device_;
};

// Every work-shape mode, and cp's two easy no-state counters.
bool hasKernel(Representation rep, WorkMode mode) {
    return mode <= ModeAllpt || (rep == RepCp && (mode == ModeLegalef || mode == ModeLegalek));
}
bool neverFullLegal(Representation, WorkMode) {
    return false;
}
std::unique_ptr<FamilyRun> start() {
    return std::make_unique<PlaneRun>();
}

}  // namespace

const Family PLANE_FAMILY = {
    "planes and lists", PLANE_REPS, hasKernel, neverFullLegal, start,
};

}  // namespace varnhold
