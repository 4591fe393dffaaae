#pragma once
// Every row of the family registry started, packed and uploaded in the driver's order over one corpus,
// so that a variant is launched through its row with the shared device views the driver would give it.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kernels/family.h"
#include "registry/catalogue.h"
#include "registry/family_runs.h"
#include "support/kernel_run.h"

namespace varnhold::testing {

class RegistryRun {
  public:
    // The corpus must outlive the run.
    explicit RegistryRun(const Corpus& corpus);
    RegistryRun(const RegistryRun&) = delete;
    RegistryRun& operator=(const RegistryRun&) = delete;

    // The variant's launcher from its row, on the grid the driver would size from threads.
    Launcher launcher(const Variant& variant, const std::string& bucketPolicy, uint32_t iters, uint32_t threads = 128);
    // One launch of it, read back.
    KernelOutputs launch(const Variant& variant, const std::string& bucketPolicy, uint32_t iters,
                         uint32_t threads = 128) {
        return runKernel(boards_, launcher(variant, bucketPolicy, iters, threads));
    }

    RunContext context;

  private:
    uint32_t boards_;
    FamilyRuns runs_;
    DeviceBuffers buffers_;
};

}  // namespace varnhold::testing
