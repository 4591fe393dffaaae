#include "kernels/square_byte_family.h"

#include "encodings/square_bytes.h"
#include "kernels/square_byte_kernels.h"

namespace varnhold {
namespace {

class SquareByteRun : public FamilyRun {
  public:
    void pack(const Corpus& corpus) override { packs_ = packSquareBytes(corpus.positions); }

    void upload(UploadStage stage, DeviceBuffers& buffers, SharedDeviceViews&) override {
        if (stage == UploadStage::SquareBytes) device_ = uploadSquareBytes(packs_, buffers);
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
    "square bytes",
    (1u << RepNb32t) | (1u << RepNb32a) | (1u << RepNb64) | (1u << RepSq8w) | (1u << RepSq8wa) | (1u << RepSq8s),
    hasKernel,
    neverFullLegal,
    start,
};

}  // namespace varnhold
