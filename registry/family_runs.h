#pragma once
// One run of every row of the family registry: started in the registry's order, packed from a corpus,
// uploaded in the upload order, and the run that serves a variant. The lab, the perft tool, the tests and
// the benchmarks all start, pack and upload their families through it.

#include <memory>
#include <ostream>
#include <vector>

#include "gpu/upload.h"
#include "kernels/family.h"
#include "positions/corpus.h"
#include "registry/catalogue.h"

namespace varnhold {

class FamilyRuns {
  public:
    // Starts a run of every row.
    FamilyRuns();

    // Packs what the selection reads, row by row (every array of every row by default). The corpus must
    // stay as it is until upload().
    void pack(const Corpus& corpus, const PackSelection& selection = PackSelection::everything());
    // What the rows take per corpus board at most, host and device, for the selection.
    PackedBytes packedBytes(const PackSelection& selection) const;
    // Uploads the packs stage by stage in the upload order into buffers; the rows give the counters they
    // share to shared, and let go of their host arrays as they go.
    void upload(DeviceBuffers& buffers, SharedDeviceViews& shared);
    // The run of the row that serves the variant; null when this build has no kernel for it.
    FamilyRun* runFor(const Variant& variant) const;
    // The rows' parts of the banner, in registry order.
    void writeBanner(std::ostream& out) const;
    // Releases what the runs made for their launches, under their labels (FamilyRun::release).
    void release();

  private:
    std::vector<std::unique_ptr<FamilyRun>> runs_;  // one per registry row, in its order
};

// Loads the tables every counting kernel reads into device memory: the geometry tables and the old
// exact counter's tables. Raises when a copy failed (its line is printed): counting on a partial table
// would report wrong counts as exact.
void loadDeviceTables();

}  // namespace varnhold
