#include "kernels/plane_family.h"

#include "encodings/planes.h"
#include "kernels/plane_kernels.h"

namespace varnhold {
namespace {

class PlaneRun : public FamilyRun {
  public:
    void pack(const Corpus& corpus) override { packs_ = packPlanes(corpus.positions); }

    void upload(UploadStage stage, DeviceBuffers& buffers, SharedDeviceViews&) override {
        if (stage == UploadStage::PlaneRecords) uploadPlaneRecords(packs_, buffers, device_);
        if (stage == UploadStage::Soa) uploadSoa(packs_, buffers, device_);
        if (stage == UploadStage::OwnTypeSoa) uploadOwnTypeSoa(packs_, buffers, device_);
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
    "planes and lists",
    (1u << RepBp) | (1u << RepSoa) | (1u << RepCp) | (1u << RepPl) | (1u << RepOl) | (1u << RepOt) | (1u << RepOts),
    hasKernel,
    neverFullLegal,
    start,
};

}  // namespace varnhold
