#include "registry/family_runs.h"

#include <stdexcept>

#include "encodings/geometry_tables.h"
#include "positions/chess_tables.h"
#include "registry/families.h"

namespace varnhold {

FamilyRuns::FamilyRuns() {
    for (const Family* family : families()) runs_.push_back(family->start());
}

void FamilyRuns::pack(const Corpus& corpus, const PackSelection& selection) {
    for (const auto& run : runs_) run->pack(corpus, selection);
}

PackedBytes FamilyRuns::packedBytes(const PackSelection& selection) const {
    PackedBytes bytes;
    for (const auto& run : runs_) {
        const PackedBytes packed = run->packedBytes(selection);
        bytes.host += packed.host;
        bytes.device += packed.device;
    }
    return bytes;
}

void FamilyRuns::upload(DeviceBuffers& buffers, SharedDeviceViews& shared) {
    for (UploadStage stage : UPLOAD_STAGES) {
        for (const auto& run : runs_) run->upload(stage, buffers, shared);
    }
}

FamilyRun* FamilyRuns::runFor(const Variant& variant) const {
    if (!hasKernel(variant)) return nullptr;
    const auto& rows = families();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->serves(variant.rep)) return runs_[i].get();
    }
    return nullptr;
}

void FamilyRuns::writeBanner(std::ostream& out) const {
    for (const auto& run : runs_) run->writeBanner(out);
}

void FamilyRuns::release() {
    for (const auto& run : runs_) run->release();
}

void loadDeviceTables() {
    loadGeometryTables();
    if (!InitOldPerftTables()) throw std::runtime_error("old perft tables not copied to the device");
}

}  // namespace varnhold
