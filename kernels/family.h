#pragma once
// A representation family as one row of the registry: the representations it serves, how it packs the
// corpus, what it uploads at which place of the upload order, and the launcher of each variant it has a
// kernel for. The driver loops over the rows; adding a family means its own files and one row.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "encodings/variant_kinds.h"
#include "gpu/runtime.h"
#include "gpu/upload.h"
#include "kernels/frontier.h"
#include "kernels/launch_shape.h"
#include "positions/corpus.h"
#include "positions/hexa_board.h"
#include "positions/position.h"

namespace varnhold {

// Queues a variant's kernel launch(es) writing the per-board first values and the per-block partial sums.
using Launcher = std::function<void(uint32_t* first, uint64_t* partials)>;

// The places of the upload order, each a group of labels; a run uploads the groups in this order.
enum class UploadStage {
    SquareBytes,      // "nb32t" ... "sq8s stm"
    NibbleSlices,     // "nbs ..."
    PieceTasks,       // "task ..."
    BucketIndices,    // "easy index" ... "hard index"
    ColorTypeSlices,  // "ctb ..."
    Nsym,             // "nsym ..." and the bucket subsets
    PlaneRecords,     // "bitplane" ... "own type"
    OldHexa,          // "old hexa bitboard"
    Soa,              // "soa ..."
    OwnTypeSoa,       // "ots ..."
    OldSoa,           // "oldsoa ..."
};
inline constexpr UploadStage UPLOAD_STAGES[] = {
    UploadStage::SquareBytes,   UploadStage::NibbleSlices,    UploadStage::PieceTasks,
    UploadStage::BucketIndices, UploadStage::ColorTypeSlices, UploadStage::Nsym,
    UploadStage::PlaneRecords,  UploadStage::OldHexa,         UploadStage::Soa,
    UploadStage::OwnTypeSoa,    UploadStage::OldSoa,
};

// A counter over boards a family uploaded, at the boards[indices[0..count)], on the caller's grid and
// stream; first is written at the boards' own indices. Nothing is launched for count 0.
using IndexedCount = std::function<void(int side, const uint32_t* indices, uint32_t count, const LaunchShape& shape,
                                        uint32_t* first, uint64_t* partials)>;

// Counters over the corpus that one family uploads and another family's launches borrow; empty until the
// family that owns them uploaded their boards.
struct SharedDeviceViews {
    IndexedCount easy;   // the fill easy counter over the nibble slices ("nbs bit0" ... "nbs stm")
    IndexedCount exact;  // the old exact counter over the six-bitboard records ("old hexa bitboard")
};

// What every launch of a run reads besides its family's own buffers; owned by the driver, read at
// launch time.
struct RunContext {
    Position firstPosition{};  // every corpus board has its side to move
    bool repeatTarget = false;
    std::string bucketPolicy = "auto";  // how routes that split the corpus into buckets launch them
    SharedDeviceViews shared;
};

// What the variants a run launches read, for the families to pack and upload: the work modes selected of
// each representation, and whether a selected variant reads the views families share (SharedDeviceViews).
class PackSelection {
  public:
    // Every mode of every representation, and the shared views: a run that may launch any variant.
    static PackSelection everything() {
        PackSelection all;
        all.modes_.fill(~uint64_t{0});
        all.sharedViews_ = true;
        return all;
    }

    void add(Representation rep, WorkMode mode) {
        if (rep < REP_COUNT && mode < 64) modes_[rep] |= uint64_t{1} << mode;
    }
    void addSharedViews() { sharedViews_ = true; }

    // Bit m: mode m of the representation is selected.
    uint64_t modes(Representation rep) const { return rep < REP_COUNT ? modes_[rep] : 0; }
    bool reads(Representation rep) const { return modes(rep) != 0; }
    bool reads(Representation rep, WorkMode mode) const { return mode < 64 && (modes(rep) >> mode & 1) != 0; }
    // The representations of the mask (bit r: representation r) that some selected mode reads.
    uint32_t readsOf(uint32_t reps) const {
        uint32_t read = 0;
        for (uint32_t rep = 0; rep < REP_COUNT; ++rep) read |= modes_[rep] != 0 ? reps & (1u << rep) : 0;
        return read;
    }
    bool sharedViews() const { return sharedViews_; }

  private:
    std::array<uint64_t, REP_COUNT> modes_{};
    bool sharedViews_ = false;
};

// Bytes per corpus board a family's arrays take at most: on the host from its pack to its upload
// (transient copies included), and on the device once uploaded.
struct PackedBytes {
    uint64_t host = 0;
    uint64_t device = 0;
};

// The bytes a board takes in the representations of the mask (bit r: representation r), one layout each.
inline uint64_t layoutBytesPerBoard(uint32_t reps) {
    uint64_t bytes = 0;
    for (uint32_t rep = 0; rep < REP_COUNT; ++rep) bytes += (reps >> rep & 1u) ? bytesPerBoard(Representation(rep)) : 0;
    return bytes;
}

// One run's host arrays and device views of a family.
class FamilyRun {
  public:
    virtual ~FamilyRun() = default;
    // Packs the corpus into the host arrays of what the selection reads of this family, and its shared
    // views when a selected variant reads them; nothing for a selection that reads neither. The run keeps
    // no reference into the corpus except to its hexaBoards, which it may read until it uploads them.
    virtual void pack(const Corpus& corpus, const PackSelection& selection) = 0;
    // Every array of the family.
    void pack(const Corpus& corpus) { pack(corpus, PackSelection::everything()); }
    // An upper bound of what pack(corpus, selection) and the uploads take per corpus board.
    virtual PackedBytes packedBytes(const PackSelection& selection) const = 0;
    // Uploads the packed arrays that belong to the stage (nothing for the stages the family has no part in,
    // nor for arrays not packed), then lets go of the host arrays no launcher reads.
    virtual void upload(UploadStage stage, DeviceBuffers& buffers, SharedDeviceViews& shared) = 0;
    // The launcher of a variant the family has a kernel for.
    virtual Launcher launcher(Representation rep, WorkMode mode, uint32_t lanes, const LaunchShape& shape,
                              const RunContext& run) const = 0;
    // The perft tool's last ply: room on the device for `capacity` boards of the layout the variant (rep,
    // mode) reads, which writeFrontier fills from six-bitboard records and the variant's launcher then
    // counts (the run context's side to move being the boards'). False, with nothing reserved, for a
    // variant that reads what only pack builds; the caller packs a corpus for it instead.
    virtual bool reserveFrontier(Representation, WorkMode, uint32_t /*capacity*/, DeviceBuffers&) { return false; }
    // Writes the source's boards into the reserved layout, queued on the null stream.
    virtual void writeFrontier(const FrontierSource&) {}
    // The family's part of the banner, written after " threads=N" on the third line.
    virtual void writeBanner(std::ostream&) const {}
    // Releases, under their labels, what the run made for its launches besides the caller's buffers (the
    // bucket streams); a run not released frees them without checks when it goes.
    virtual void release() {}
};

struct Family {
    const char* name;
    uint32_t reps;                                     // bit r: serves representation r
    bool (*hasKernel)(Representation, WorkMode);       // the pairs this build launches
    bool (*fullChessLegal)(Representation, WorkMode);  // the pairs whose value is an exact legal count
    std::unique_ptr<FamilyRun> (*start)();
    uint32_t readsSharedViews = 0;  // bit r: kernels of representation r also read other families' views

    bool serves(Representation rep) const { return rep < 32 && (reps & (1u << rep)) != 0; }
    bool readsOtherFamilies(Representation rep) const { return rep < 32 && (readsSharedViews & (1u << rep)) != 0; }
};

}  // namespace varnhold
