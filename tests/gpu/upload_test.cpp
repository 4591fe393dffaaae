/*
 * Checks uploadVector by reading an uploaded array back, and by making the runtime's allocation or
 * copy fail through injected faults. A failure must surface as a std::runtime_error whose text is
 * the caller's label followed by the runtime's error string.
 */
#include "gpu/upload.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "gpu/host/fault_injection.h"

namespace varnhold {
namespace {

namespace hostgpu = varnhold::hostgpu;

TEST(UploadVector, CopiesTheArrayAndEmptyArraysNeedNoRuntimeCall) {
    // A pending allocation failure shows whether the empty upload called the runtime.
    hostgpu::injectFault(hostgpu::RuntimeOp::Malloc, 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(uploadVector(std::vector<uint32_t>{}, "nothing"), nullptr);
    try {
        // The fault is still pending because the empty upload allocated nothing, so this
        // one-element upload is the call that meets it.
        uploadVector(std::vector<uint32_t>{1}, "nsym bit2");
        FAIL() << "allocation fault not reached";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "nsym bit2: out of memory");
    }

    const std::vector<uint64_t> host = {3, 1, 4, 1, 5};
    uint64_t* device = uploadVector(host, "digits");
    ASSERT_NE(device, nullptr);
    std::vector<uint64_t> back(host.size());
    ASSERT_EQ(cudaMemcpy(back.data(), device, 5 * sizeof(uint64_t), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, host);
    // The caller owns the returned device array and frees it with cudaFree.
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

TEST(UploadVector, AFailedCopyCarriesTheSameLabel) {
    hostgpu::injectFault(hostgpu::RuntimeOp::Memcpy, 1, cudaErrorInvalidValue);
    try {
        uploadVector(std::vector<uint8_t>(65, 0), "sq8s stm");
        FAIL() << "copy fault not reached";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "sq8s stm: invalid argument");
    }
    // Clears the fault state and the last error so that neither reaches a later test.
    hostgpu::clearFaults();
    cudaGetLastError();
}

}  // namespace
}  // namespace varnhold
