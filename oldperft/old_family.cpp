/*
 * Serves the two board layouts of the old exact counter, whole records and separate lanes, through
 * the FamilyRun interface. A corpus run goes through pack, upload and then launcher: pack notes or
 * builds the host data, upload puts it on the device and lets go of the host side, and the
 * launcher's closure starts the kernels on the device pointers. A frontier run uses
 * reserveFrontier and writeFrontier in place of pack and upload, and fills the same records_
 * pointer that the closure reads.
 */
#include "oldperft/old_family.h"

#include "kernels/frontier.h"
#include "oldperft/old_perft_kernels.h"
#include "oldperft/old_soa.h"

namespace varnhold {
namespace {

constexpr uint64_t OLDBB_MODES = (1ull << ModeLegal) | (1ull << ModeLegalg) | (1ull << ModeLegalt) |
                                 (1ull << ModeLegalh) | (1ull << ModeLegalc) | (1ull << ModeLegalw);
// ModeLegalc and ModeLegalw are left out because launchOldSoaVariant has no target choice by
// repeatTarget and no warp kernel; it would run the counting fixed kernel for both.
constexpr uint64_t OLDSOA_MODES =
    (1ull << ModeLegal) | (1ull << ModeLegalg) | (1ull << ModeLegalt) | (1ull << ModeLegalh);

class OldPerftRun : public FamilyRun {
  public:
    // The record routes read the corpus's records as they are, and so does the family's shared view: only
    // the soa lanes are packed.
    void pack(const Corpus& corpus, const PackSelection& selection) override {
        // Only the address is kept, so the corpus must stay alive and unmoved until the OldHexa
        // upload.
        if (selection.reads(RepOldbb) || selection.sharedViews()) boards_ = &corpus.hexaBoards;
        if (selection.reads(RepOldsoa)) lanes_ = packOldHexaSoa(corpus.hexaBoards);
    }

    PackedBytes packedBytes(const PackSelection& selection) const override {
        // This must stay the same condition as in pack, or the reported size and the data held
        // would differ.
        const bool records = selection.reads(RepOldbb) || selection.sharedViews();
        const uint64_t lanes = selection.reads(RepOldsoa) ? bytesPerBoard(RepOldsoa) : 0;
        // The first figure counts only the lanes that pack builds; the second adds the records,
        // which are read in place.
        return {lanes, lanes + (records ? bytesPerBoard(RepOldbb) : 0)};
    }

    void upload(UploadStage stage, DeviceBuffers& buffers, SharedDeviceViews& shared) override {
        if (stage == UploadStage::OldHexa && boards_ != nullptr) {
            records_ = buffers.upload(*boards_, "old hexa bitboard");
            // The closure holds its own copy of the device pointer, so a later reserveFrontier,
            // which redirects records_, does not change what the shared view reads.
            shared.exact = [records = records_](int side, const uint32_t* indices, uint32_t count,
                                                const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
                launchOldHexaIndexed(side, records, indices, count, shape.iters, shape.threads, shape.blocks,
                                     shape.stream, first, partials);
            };
            boards_ = nullptr;
        }
        if (stage == UploadStage::OldSoa) {
            soa_ = uploadOldHexaSoa(lanes_, buffers);
            // The host lanes are released once they are on the device, so this stage runs once per
            // pack.
            lanes_ = OldHexaSoaLanes{};
        }
    }

    // The record routes count the records as the expansion writes them.
    bool reserveFrontier(Representation rep, WorkMode, uint32_t capacity, DeviceBuffers& buffers) override {
        // The frontier is written as records, so the lane layout cannot take it.
        if (rep != RepOldbb) return false;
        frontier_ = buffers.allocate<HexaBitBoardPosition>(capacity, "frontier old hexa bitboard");
        records_ = frontier_;
        return true;
    }

    void writeFrontier(const FrontierSource& source) override { launchHexaFrontier(source, frontier_); }

    Launcher launcher(Representation rep, WorkMode mode, uint32_t, const LaunchShape& shape,
                      const RunContext& run) const override {
        if (rep == RepOldsoa) {
            // The closure keeps this object and run by reference and reads soa_ and the side to
            // move at launch, so both must outlive it; mode and shape are copies.
            return [this, mode, shape, &run](uint32_t* first, uint64_t* partials) {
                launchOldSoaVariant(mode, run.firstPosition.sideToMove, soa_, shape, first, partials);
            };
        }
        return [this, mode, shape, &run](uint32_t* first, uint64_t* partials) {
            launchOldHexaVariant(mode, run.firstPosition.sideToMove, run.repeatTarget, records_, shape, first,
                                 partials);
        };
    }

  private:
    const std::vector<HexaBitBoardPosition>* boards_ = nullptr;
    OldHexaSoaLanes lanes_;
    const HexaBitBoardPosition* records_ = nullptr;
    HexaBitBoardPosition* frontier_ = nullptr;
    OldHexaSoaDevice soa_{};
};

bool servedMode(Representation rep, WorkMode mode) {
    // Any other representation gets an empty mask, and the range test comes first because shifting
    // by 64 or more is undefined.
    const uint64_t modes = rep == RepOldbb ? OLDBB_MODES : rep == RepOldsoa ? OLDSOA_MODES : 0;
    return mode < 64 && (modes & (1ull << mode)) != 0;
}

std::unique_ptr<FamilyRun> start() {
    return std::make_unique<OldPerftRun>();
}

}  // namespace

// Every mode the old counter serves is an exact legal count.
const Family OLD_PERFT_FAMILY = {"old perft", (1u << RepOldbb) | (1u << RepOldsoa), servedMode, servedMode, start};

}  // namespace varnhold
