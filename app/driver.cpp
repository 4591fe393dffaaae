#include "app/driver.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "app/catalogue.h"
#include "app/options.h"
#include "encodings/geometry_tables.h"
#include "gpu/check.h"
#include "gpu/runtime.h"
#include "oldperft/old_perft_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

// What the run keeps from one stage to the next.
struct RunState {
    Options options;
    std::vector<Variant> variants;
    cudaDeviceProp device{};
    Corpus corpus;
};

void listCatalogue(std::ostream& out) {
    for (const Variant& variant : selectVariants("all")) out << variant.name << '\n';
}

cudaDeviceProp openDevice() {
    checkCuda(cudaSetDevice(0), "set device");
    cudaDeviceProp device{};
    checkCuda(cudaGetDeviceProperties(&device, 0), "device properties");
    return device;
}

void run(int argc, char** argv) {
    RunState state;
    state.options = parseOptions(argc, argv);
    state.variants = selectVariants(state.options.variant);
    if (state.options.list) {
        listCatalogue(std::cout);
        return;
    }
    if (state.variants.empty()) throw std::runtime_error("no variants selected; use --list");
    state.device = openDevice();
    loadGeometryTables();
    InitOldPerftTables();

    const Position start = parseFen(state.options.fen);
    requirePlayable(start);
    state.corpus = buildCorpus(state.options, start);
}

}  // namespace

int varnholdMain(int argc, char** argv) {
    try {
        run(argc, argv);
        return 0;
    } catch (const UsageShown&) {
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "Varnhold error: " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "Varnhold error: unknown error\n";
        return 1;
    }
}

}  // namespace varnhold
