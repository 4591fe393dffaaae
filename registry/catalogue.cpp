#include "registry/catalogue.h"

#include <cstdio>

#include "registry/families.h"

namespace varnhold {
namespace {

// Lane-group sets as the OR of their sizes: bit k stands for a group of 2^k lanes.
constexpr uint32_t LANES_ALL = 0x3F;
constexpr uint32_t LANES_1 = 0x01;
constexpr uint32_t LANES_32 = 0x20;
constexpr uint32_t LANES_2_TO_8 = 0x0E;
constexpr uint32_t LANES_2_TO_32 = 0x3E;
constexpr uint32_t LANES_8_TO_32 = 0x38;

constexpr uint32_t ANY_REP = ~0u;
constexpr uint64_t ANY_MODE = ~0ull;

template <typename... Reps>
constexpr uint32_t repSet(Reps... reps) {
    return ((1u << reps) | ...);
}
template <typename... Modes>
constexpr uint64_t modeSet(Modes... modes) {
    return ((1ull << modes) | ...);
}
constexpr bool inRepSet(uint32_t set, Representation rep) {
    return rep < 32 && (set & (1u << rep)) != 0;
}
constexpr bool inModeSet(uint64_t set, WorkMode mode) {
    return mode < 64 && (set & (1ull << mode)) != 0;
}

// A word that selects the rows of a block whose representation is in reps and whose mode is in modes.
// Without a word, each row is selected by its own mode name.
struct Keyword {
    const char* word;
    uint32_t reps = ANY_REP;
    uint64_t modes = ANY_MODE;
};
constexpr const char* OWN_MODE_NAME = nullptr;

struct LaneOverride {
    WorkMode mode;
    uint32_t lanes;
};

// One generator block: every representation, then every mode, then every lane group of the block.
struct Block {
    std::vector<Representation> reps;
    std::vector<WorkMode> modes;
    uint32_t lanes;
    std::vector<Keyword> keywords;
    std::vector<LaneOverride> laneOverrides = {};

    uint32_t lanesFor(WorkMode mode) const {
        for (const LaneOverride& o : laneOverrides) {
            if (o.mode == mode) return o.lanes;
        }
        return lanes;
    }
};

std::vector<WorkMode> modeRange(WorkMode first, WorkMode last) {
    std::vector<WorkMode> modes;
    for (uint32_t m = first; m <= last; ++m) modes.push_back(static_cast<WorkMode>(m));
    return modes;
}

const std::vector<Block>& catalogueBlocks() {
    static const std::vector<Block> blocks = [] {
        const std::vector<WorkMode> plain = modeRange(ModeScan, ModeAllp);
        const std::vector<WorkMode> fast = modeRange(ModeScanf, ModeAllpf);
        const std::vector<WorkMode> table = modeRange(ModeSlidt, ModeAllpt);
        const std::vector<WorkMode> workShapes = modeRange(ModeScan, ModeAllpt);

        const std::vector<Representation> squareAndPlaneReps = {RepNb32t, RepNb32a, RepNb64, RepBp, RepSoa};
        const std::vector<Representation> fastReps = {RepNb32t, RepNb32a, RepNb64, RepBp, RepSoa,
                                                      RepCp,    RepPl,    RepOt,   RepOts};
        const std::vector<Keyword> squareAndPlaneWords = {
            {"nb32", repSet(RepNb32t, RepNb32a)},
            {"sq8", repSet(RepNb64)},
            {"bitplane", repSet(RepBp)},
            {"soa", repSet(RepSoa)},
        };
        std::vector<Keyword> fastWords = squareAndPlaneWords;
        fastWords.insert(
            fastWords.end(),
            {{"cp", repSet(RepCp)}, {"pl", repSet(RepPl)}, {"ot", repSet(RepOt)}, {"ots", repSet(RepOts)}});

        return std::vector<Block>{
            {squareAndPlaneReps, plain, LANES_ALL, squareAndPlaneWords},
            {fastReps, fast, LANES_ALL, fastWords},
            {{RepCp}, {ModeLegalef}, LANES_1, {{"cp"}, {"legalef"}}},
            {{RepCp}, {ModeLegalek}, LANES_1, {{"cp"}, {"legalek"}}},
            {{RepOl}, {ModeMatf, ModePawnf, ModeKnightf, ModeKingf, ModeSliderf, ModeAllpf}, LANES_ALL, {{"ol"}}},
            {{RepOl}, table, LANES_ALL, {{"ol"}}},
            {fastReps, table, LANES_ALL, fastWords},
            {{RepSq8w, RepSq8wa},
             workShapes,
             LANES_32,
             {{"sq8"}, {"sq8w", repSet(RepSq8w)}, {"sq8wa", repSet(RepSq8wa)}}},
            {{RepSq8s}, workShapes, LANES_1, {{"sq8"}, {"sq8s"}}},
            {{RepNbs}, workShapes, LANES_1, {{"nb32"}, {"nbs"}}},
            {{RepNbs},
             {ModeLegalx, ModeLegalf, ModeLegale, ModeLegalef, ModeLegalep, ModeLegaleb, ModeLegaler, ModeLegalek},
             LANES_1,
             {{"nbs"}, {OWN_MODE_NAME}}},
            {{RepEpt}, {ModeLegalet}, LANES_1, {{"task"}, {"legalet"}}},
            {{RepMix}, {ModeLegalb}, LANES_1, {{"bucket"}, {"legalb"}}},
            {{RepNbs}, {ModeLegaleg}, LANES_2_TO_32, {{"nbs"}, {"legaleg"}}},
            {{RepNbs}, {ModeLegaletg}, LANES_8_TO_32, {{"nbs"}, {"legaletg"}}},
            {{RepCtb}, workShapes, LANES_1, {{"ctb"}}},
            {{RepCtb}, {ModeLegalef}, LANES_1, {{"ctb"}, {"legalef"}}},
            {{RepNsym},
             {ModeLegal, ModeLegals, ModeLegalg, ModeLegalx, ModeLegalt, ModeLegalh, ModeLegalc, ModeLegalw,
              ModeLegalwd, ModeLegalwh, ModeLegalwf, ModeLegalb},
             LANES_1,
             {{"nsym"}, {OWN_MODE_NAME}},
             {{ModeLegalw, LANES_ALL},
              {ModeLegalwd, LANES_ALL},
              {ModeLegalwh, LANES_ALL},
              {ModeLegalwf, LANES_2_TO_8}}},
            {{RepOldbb},
             {ModeLegal, ModeLegalg, ModeLegalt, ModeLegalh, ModeLegalc},
             LANES_1,
             {{"old"}, {"oldbb"}, {OWN_MODE_NAME, ANY_REP, modeSet(ModeLegalt, ModeLegalh, ModeLegalc)}}},
            {{RepOldbb}, {ModeLegalw}, LANES_32, {{"old"}, {"oldbb"}, {"legalw"}}},
            {{RepOldsoa},
             {ModeLegal, ModeLegalg, ModeLegalt, ModeLegalh},
             LANES_1,
             {{"old"}, {"oldsoa"}, {OWN_MODE_NAME, ANY_REP, modeSet(ModeLegalt, ModeLegalh)}}},
        };
    }();
    return blocks;
}

bool keywordSelects(const Keyword& keyword, const std::string& selection, const Variant& variant) {
    if (!inRepSet(keyword.reps, variant.rep) || !inModeSet(keyword.modes, variant.mode)) return false;
    return selection == (keyword.word != OWN_MODE_NAME ? keyword.word : modeName(variant.mode));
}

bool selects(const std::string& selection, const Block& block, const Variant& variant) {
    if (selection == "all" || selection == variant.name) return true;
    for (const Keyword& keyword : block.keywords) {
        if (keywordSelects(keyword, selection, variant)) return true;
    }
    return false;
}

struct SmokeEntry {
    Representation rep;
    WorkMode mode;
    uint32_t lanes;
};

// One quick variant per representation family, for checking a build.
constexpr SmokeEntry SMOKE_LIST[] = {
    {RepNb32t, ModeScan, 32}, {RepNb32t, ModePawn, 32},  {RepBp, ModePawn, 4},     {RepBp, ModeKnight, 32},
    {RepNb32t, ModeAllpf, 1}, {RepBp, ModeAllpf, 1},     {RepSoa, ModeAllp, 16},   {RepCp, ModeAllpf, 1},
    {RepPl, ModeAllpt, 32},   {RepOl, ModeAllpt, 16},    {RepOt, ModeAllpt, 1},    {RepOts, ModeAllpt, 1},
    {RepSq8w, ModeAllpt, 32}, {RepSq8wa, ModeAllpt, 32}, {RepSq8s, ModeAllpt, 1},  {RepNbs, ModeAllpt, 1},
    {RepCtb, ModeAllpt, 1},   {RepNsym, ModeLegal, 1},   {RepOldbb, ModeLegal, 1}, {RepOldsoa, ModeLegal, 1},
};

}  // namespace

Variant makeVariant(Representation rep, WorkMode mode, uint32_t lanes) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-%s-l%02u", repName(rep), modeName(mode), lanes);
    return Variant{name, rep, mode, lanes};
}

std::vector<Variant> selectVariants(const std::string& selection) {
    std::vector<Variant> selected;
    for (const Block& block : catalogueBlocks()) {
        for (Representation rep : block.reps) {
            for (WorkMode mode : block.modes) {
                const uint32_t laneSet = block.lanesFor(mode);
                for (uint32_t lanes = 1; lanes <= 32; lanes *= 2) {
                    if ((laneSet & lanes) == 0) continue;
                    Variant variant = makeVariant(rep, mode, lanes);
                    if (selects(selection, block, variant)) selected.push_back(std::move(variant));
                }
            }
        }
    }
    if (selection == "smoke") {
        for (const SmokeEntry& entry : SMOKE_LIST) selected.push_back(makeVariant(entry.rep, entry.mode, entry.lanes));
    }
    return selected;
}

bool isFullChessLegal(const Variant& variant) {
    const Family* family = familyOf(variant.rep);
    return family != nullptr && family->fullChessLegal(variant.rep, variant.mode);
}

const char* scopeText(const Variant& variant) {
    if (isFullChessLegal(variant)) return "full_chess_legal";
    return isLegalMode(variant.mode) ? "partial_or_restricted_not_quoted" : "pseudo_or_component_not_quoted";
}

}  // namespace varnhold
