/*
 * Pins down the variant catalogue through its public functions: selectVariants turns a word or a
 * full name into a list, makeVariant builds a name from its parts, and the scope functions label
 * what a variant's count means. Expected sizes, orders and names are written out by hand, so
 * adding, removing or reordering a variant means updating several tables here together. The tests
 * share no state and can run in any order.
 */
#include "registry/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace varnhold {
namespace {

// Keeps the input order and drops the other fields, so a comparison through this helper checks
// names and order but not rep, mode or lanes.
std::vector<std::string> names(const std::vector<Variant>& variants) {
    std::vector<std::string> result;
    for (const Variant& v : variants) result.push_back(v.name);
    return result;
}

TEST(Catalogue, AllHas989DistinctWellFormedNames) {
    const std::vector<Variant> all = selectVariants("all");
    // Fatal on a wrong size, because front and back below are undefined on an empty vector.
    ASSERT_EQ(all.size(), 989u);
    EXPECT_EQ(all.front().name, "nb32t-scan-l01");
    EXPECT_EQ(all.back().name, "oldsoa-legalh-l01");
    std::set<std::string> distinct;
    for (const Variant& v : all) {
        distinct.insert(v.name);
        // Rebuilding the name from the fields shows that the text and the three fields cannot
        // drift apart.
        EXPECT_EQ(v.name, makeVariant(v.rep, v.mode, v.lanes).name);
        EXPECT_TRUE(v.lanes == 1 || v.lanes == 2 || v.lanes == 4 || v.lanes == 8 || v.lanes == 16 || v.lanes == 32)
            << v.name;
        // Every generated name selects exactly its own variant.
        const std::vector<Variant> byName = selectVariants(v.name);
        // Has to stop the test before byName[0] is read, since a name that selects nothing gives
        // an empty vector.
        ASSERT_EQ(byName.size(), 1u) << v.name;
        EXPECT_EQ(byName[0].rep, v.rep);
        EXPECT_EQ(byName[0].mode, v.mode);
        EXPECT_EQ(byName[0].lanes, v.lanes);
    }
    // A set drops repeats, so two variants sharing a name would leave it smaller than the list.
    EXPECT_EQ(distinct.size(), all.size());
}

TEST(Catalogue, NamesFormatRepModeAndTwoDigitLanes) {
    EXPECT_EQ(makeVariant(RepBp, ModePawn, 4).name, "bp-pawn-l04");
    EXPECT_EQ(makeVariant(RepNsym, ModeLegalwf, 32).name, "nsym-legalwf-l32");
    EXPECT_EQ(makeVariant(RepOldsoa, ModeLegaletg, 16).name, "oldsoa-legaletg-l16");
    // Codes 20 and 41 have no name: each part falls back to "unknown" on its own, and the lane
    // count is still padded to two digits.
    EXPECT_EQ(makeVariant(static_cast<Representation>(20), static_cast<WorkMode>(41), 1).name, "unknown-unknown-l01");
}

TEST(Catalogue, SelectionWordCounts) {
    struct Case {
        const char* word;
        size_t count;
    };
    // The words overlap, so the counts do not add up to 989. Taking sq8w, sq8wa and sq8s as part
    // of sq8, and oldbb and oldsoa as part of old (6 + 4 = 10), the representation words with task
    // and bucket sum to 1008. The excess of 19 is the nbs variants that nb32 selects as well.
    const Case cases[] = {
        {"all", 989},      {"smoke", 20},  {"nb32", 247},  {"sq8", 171},   {"sq8w", 19},   {"sq8wa", 19},
        {"sq8s", 19},      {"nbs", 35},    {"ctb", 20},    {"nsym", 29},   {"task", 1},    {"bucket", 1},
        {"bitplane", 114}, {"soa", 114},   {"cp", 56},     {"pl", 54},     {"ol", 48},     {"ot", 54},
        {"ots", 54},       {"old", 10},    {"oldbb", 6},   {"oldsoa", 4},  {"legal", 1},   {"legals", 1},
        {"legalg", 1},     {"legalx", 2},  {"legalt", 3},  {"legalh", 3},  {"legalc", 2},  {"legale", 1},
        {"legalef", 3},    {"legalep", 1}, {"legaleb", 1}, {"legalek", 2}, {"legaler", 1}, {"legaleg", 5},
        {"legaletg", 3},   {"legalet", 1}, {"legalf", 1},  {"legalb", 2},  {"legalw", 7},  {"legalwd", 6},
        {"legalwh", 6},    {"legalwf", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(selectVariants(c.word).size(), c.count) << c.word;
}

TEST(Catalogue, SmallSelectionsInCatalogueOrder) {
    struct Case {
        const char* word;
        std::vector<std::string> names;
    };
    // Mode words cut across representations: legalw takes six nsym lane counts and then the one
    // oldbb warp form, 7 in all as counted above. The last row is a full name, which goes through
    // the same function as the words.
    const Case cases[] = {
        {"legal", {"nsym-legal-l01"}},
        {"legalx", {"nbs-legalx-l01", "nsym-legalx-l01"}},
        {"legalt", {"nsym-legalt-l01", "oldbb-legalt-l01", "oldsoa-legalt-l01"}},
        {"legalc", {"nsym-legalc-l01", "oldbb-legalc-l01"}},
        {"legalef", {"cp-legalef-l01", "nbs-legalef-l01", "ctb-legalef-l01"}},
        {"legalek", {"cp-legalek-l01", "nbs-legalek-l01"}},
        {"legalb", {"mix-legalb-l01", "nsym-legalb-l01"}},
        {"bucket", {"mix-legalb-l01"}},
        {"task", {"ept-legalet-l01"}},
        {"legaleg", {"nbs-legaleg-l02", "nbs-legaleg-l04", "nbs-legaleg-l08", "nbs-legaleg-l16", "nbs-legaleg-l32"}},
        {"legaletg", {"nbs-legaletg-l08", "nbs-legaletg-l16", "nbs-legaletg-l32"}},
        {"legalwf", {"nsym-legalwf-l02", "nsym-legalwf-l04", "nsym-legalwf-l08"}},
        {"legalw",
         {"nsym-legalw-l01", "nsym-legalw-l02", "nsym-legalw-l04", "nsym-legalw-l08", "nsym-legalw-l16",
          "nsym-legalw-l32", "oldbb-legalw-l32"}},
        {"oldbb",
         {"oldbb-legal-l01", "oldbb-legalg-l01", "oldbb-legalt-l01", "oldbb-legalh-l01", "oldbb-legalc-l01",
          "oldbb-legalw-l32"}},
        {"oldsoa", {"oldsoa-legal-l01", "oldsoa-legalg-l01", "oldsoa-legalt-l01", "oldsoa-legalh-l01"}},
        {"bp-pawn-l04", {"bp-pawn-l04"}},
    };
    // Vector equality also compares length and position, so the right names in another order fail.
    for (const Case& c : cases) EXPECT_EQ(names(selectVariants(c.word)), c.names) << c.word;
}

TEST(Catalogue, WordsThatSelectNothing) {
    // An unmatched word gives an empty list. Matching is exact: case, a leading space and a
    // one-digit lane count all matter. Some names that look usable are not words, such as ept and
    // mix, whose variants are reached by task and bucket. A well-formed name also fails when the
    // catalogue lacks the combination, as with legalwf, which starts at two lanes.
    for (const char* word : {"nsym-legalwf-l01", "cp-scan-l01", "ALL", "Smoke", "pawn", "scan", "allpf", "nb32t",
                             "nb64", "sq8w-scan-l01", "ept", "mix", "", " all", "bp-pawn-l4"}) {
        // The quotes keep the empty word and the leading space visible in a failure message.
        EXPECT_TRUE(selectVariants(word).empty()) << '"' << word << '"';
    }
}

TEST(Catalogue, SmokeIsTheFixedListOfCatalogueVariants) {
    const std::vector<std::string> expected = {
        "nb32t-scan-l32", "nb32t-pawn-l32", "bp-pawn-l04",    "bp-knight-l32",   "nb32t-allpf-l01",
        "bp-allpf-l01",   "soa-allp-l16",   "cp-allpf-l01",   "pl-allpt-l32",    "ol-allpt-l16",
        "ot-allpt-l01",   "ots-allpt-l01",  "sq8w-allpt-l32", "sq8wa-allpt-l32", "sq8s-allpt-l01",
        "nbs-allpt-l01",  "ctb-allpt-l01",  "nsym-legal-l01", "oldbb-legal-l01", "oldsoa-legal-l01",
    };
    const std::vector<Variant> smoke = selectVariants("smoke");
    EXPECT_EQ(names(smoke), expected);
    // The names alone could match while the fields differ, so each smoke entry is looked up again
    // by name and compared field by field with the catalogue's own variant.
    for (const Variant& v : smoke) {
        const std::vector<Variant> generated = selectVariants(v.name);
        ASSERT_EQ(generated.size(), 1u) << v.name;
        EXPECT_EQ(generated[0].rep, v.rep);
        EXPECT_EQ(generated[0].mode, v.mode);
        EXPECT_EQ(generated[0].lanes, v.lanes);
    }
}

TEST(Catalogue, Nb32TakesTheNbsWorkShapesButNoNbsLegalMode) {
    size_t nbs = 0;
    for (const Variant& v : selectVariants("nb32")) {
        EXPECT_TRUE(v.rep == RepNb32t || v.rep == RepNb32a || v.rep == RepNbs) << v.name;
        if (v.rep == RepNbs) {
            ++nbs;
            EXPECT_FALSE(isLegalMode(v.mode)) << v.name;
        }
    }
    // Of the 247 variants counted for nb32, these 19 leave 228 for nb32t and nb32a.
    EXPECT_EQ(nbs, 19u);
}

TEST(Catalogue, KeywordsKeepToTheirRepresentation) {
    struct Case {
        const char* word;
        Representation rep;
    };
    // Several words are prefixes of others, such as ot and ots or sq8w and sq8wa, so prefix
    // matching would mix their representations. An empty selection would pass the loop below
    // unchecked; the count table above rules that out for these words.
    const Case cases[] = {{"bitplane", RepBp}, {"soa", RepSoa},   {"pl", RepPl},       {"ot", RepOt},
                          {"ots", RepOts},     {"sq8w", RepSq8w}, {"sq8wa", RepSq8wa}, {"sq8s", RepSq8s},
                          {"ctb", RepCtb},     {"nsym", RepNsym}, {"ol", RepOl}};
    for (const Case& c : cases) {
        for (const Variant& v : selectVariants(c.word)) EXPECT_EQ(v.rep, c.rep) << c.word << ": " << v.name;
    }
}

TEST(Catalogue, Scopes) {
    struct Case {
        const char* name;
        const char* scope;
    };
    // The mode alone does not settle the scope: legalx is a full count on nsym but a partial one
    // on nbs.
    const Case cases[] = {
        {"nbs-legalx-l01", "partial_or_restricted_not_quoted"},
        {"nsym-legalx-l01", "full_chess_legal"},
        {"bp-allpt-l32", "pseudo_or_component_not_quoted"},
        {"cp-legalef-l01", "partial_or_restricted_not_quoted"},
        {"ept-legalet-l01", "partial_or_restricted_not_quoted"},
        {"mix-legalb-l01", "full_chess_legal"},
        {"oldbb-legalw-l32", "full_chess_legal"},
        {"nsym-legalwf-l08", "full_chess_legal"},
        {"ctb-allpt-l01", "pseudo_or_component_not_quoted"},
    };
    for (const Case& c : cases) {
        const std::vector<Variant> v = selectVariants(c.name);
        ASSERT_EQ(v.size(), 1u) << c.name;
        EXPECT_STREQ(scopeText(v[0]), c.scope) << c.name;
    }
}

TEST(Catalogue, FullChessLegalExactlyForTheExactCounters) {
    size_t full = 0;
    for (const Variant& v : selectVariants("all")) {
        // The representation is enough here only because the catalogue pairs these four with exact
        // modes alone.
        const bool exactRep = v.rep == RepNsym || v.rep == RepOldbb || v.rep == RepOldsoa || v.rep == RepMix;
        EXPECT_EQ(isFullChessLegal(v), exactRep) << v.name;
        if (!exactRep) {
            EXPECT_STREQ(scopeText(v),
                         isLegalMode(v.mode) ? "partial_or_restricted_not_quoted" : "pseudo_or_component_not_quoted")
                << v.name;
        }
        full += isFullChessLegal(v) ? 1 : 0;
    }
    // The nsym, old and mix counts from the word table, 40 in total.
    EXPECT_EQ(full, 29u + 10u + 1u);
    // Modes that no catalogue row combines with these representations.
    EXPECT_FALSE(isFullChessLegal(makeVariant(RepNsym, ModeLegale, 1)));
    EXPECT_FALSE(isFullChessLegal(makeVariant(RepOldbb, ModeLegals, 1)));
    // The catalogue has legalc as an exact mode for oldbb, yet the same mode is refused for
    // oldsoa, so the answer depends on the pair.
    EXPECT_FALSE(isFullChessLegal(makeVariant(RepOldsoa, ModeLegalc, 1)));
    EXPECT_FALSE(isFullChessLegal(makeVariant(RepMix, ModeLegal, 1)));
    // An exact representation with a mode that is not legal gets the pseudo label, not the partial
    // one.
    EXPECT_STREQ(scopeText(makeVariant(RepNsym, ModeAllpt, 1)), "pseudo_or_component_not_quoted");
}

TEST(VariantKinds, UnknownCodesAndLegalRange) {
    EXPECT_STREQ(modeName(ModeScan), "scan");
    EXPECT_STREQ(modeName(ModeAllpt), "allpt");
    EXPECT_STREQ(modeName(ModeLegal), "legal");
    EXPECT_STREQ(modeName(ModeLegalwf), "legalwf");
    EXPECT_STREQ(modeName(static_cast<WorkMode>(41)), "unknown");
    // The largest 32-bit code checks that the name lookup stays bounded far from the named modes
    // too.
    EXPECT_STREQ(modeName(static_cast<WorkMode>(0xFFFFFFFFu)), "unknown");
    EXPECT_STREQ(repName(RepNb32t), "nb32t");
    EXPECT_STREQ(repName(RepMix), "mix");
    EXPECT_STREQ(repName(static_cast<Representation>(20)), "unknown");
    EXPECT_FALSE(isLegalMode(ModeAllpt));
    EXPECT_TRUE(isLegalMode(ModeLegal));
    EXPECT_TRUE(isLegalMode(ModeLegalwf));
    // A code without a name must not count as legal, or scopeText's split between partial and
    // pseudo would misplace it.
    EXPECT_FALSE(isLegalMode(static_cast<WorkMode>(41)));
}

}  // namespace
}  // namespace varnhold
