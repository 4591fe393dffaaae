#include "lab/json_report.h"

#include <iomanip>
#include <ostream>
#include <string>

#include "common/json_text.h"

namespace varnhold {
namespace {

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Writes `"key": ` at the indentation of a run's fields.
std::ostream& field(std::ostream& out, const char* key) {
    return out << "      \"" << key << "\": ";
}

std::ostream& fixedField(std::ostream& out, const char* key, double value, int decimals) {
    return field(out, key) << std::setprecision(decimals) << value;
}

void writeRun(std::ostream& out, const RunResult& r) {
    out << "    {\n";
    field(out, "variant") << '"' << r.name << "\",\n";
    field(out, "rep") << '"' << r.rep << "\",\n";
    field(out, "mode") << '"' << r.mode << "\",\n";
    field(out, "scope") << '"' << r.scope << "\",\n";
    field(out, "full_chess_legal") << boolText(r.fullChessLegal) << ",\n";
    field(out, "lanes") << r.lanes << ",\n";
    field(out, "bytes_per_board") << r.bytesPerBoard << ",\n";
    fixedField(out, "boards_per_gib", r.boardsPerGib, 3) << ",\n";
    field(out, "boards") << r.boards << ",\n";
    field(out, "iters") << r.iters << ",\n";
    field(out, "threads") << r.threads << ",\n";
    field(out, "work_items") << r.workItems << ",\n";
    field(out, "signal") << r.signal << ",\n";
    field(out, "first_signal") << r.firstSignal << ",\n";
    fixedField(out, "kernel_ms", r.kernelMs, 6) << ",\n";
    fixedField(out, "boards_per_s", r.boardsPerS, 3) << ",\n";
    fixedField(out, "signal_per_s", r.signalPerS, 3) << ",\n";
    fixedField(out, "board_gib_per_s", r.boardGibPerS, 3) << ",\n";
    fixedField(out, "old48_equiv_boards_per_s", r.old48EquivBoardsPerS, 3);
    if (r.repeat > 1) {  // a single timed launch keeps the report as it always was
        fixedField(out << ",\n", "kernel_ms_min", r.kernelMsMin, 6) << ",\n";
        fixedField(out, "kernel_ms_median", r.kernelMsMedian, 6) << ",\n";
        fixedField(out, "kernel_ms_max", r.kernelMsMax, 6) << ",\n";
        field(out, "repeat") << r.repeat;
    }
    out << "\n    }";
}

// The context object, after the runs; every text in it is escaped, whatever bytes it holds.
void writeContext(std::ostream& out, const ReportContext& c) {
    const auto line = [&out](const char* key) -> std::ostream& { return out << "    \"" << key << "\": "; };
    out << "  \"context\": {\n";
    line("backend") << jsonString(c.backend) << ",\n";
    line("device") << jsonString(c.device) << ",\n";
    line("multiprocessors") << c.multiprocessors << ",\n";
    line("clock_khz") << c.clockKhz << ",\n";
    line("memory_bytes") << c.memoryBytes << ",\n";
    line("compute_capability") << jsonString(std::to_string(c.computeMajor) + "." + std::to_string(c.computeMinor))
                               << ",\n";
    line("corpus") << jsonString(c.corpus) << ",\n";
    line("fen") << jsonString(c.fen) << ",\n";
    line("seed") << c.seed << ",\n";
    line("walk_max") << c.walkMax << ",\n";
    line("boards") << c.boards << ",\n";
    line("iters") << c.iters << ",\n";
    line("threads") << c.threads << ",\n";
    line("bucket_policy") << jsonString(c.bucketPolicy) << ",\n";
    line("version") << jsonString(c.version) << ",\n";
    line("date") << jsonString(c.date) << "\n";
    out << "  }\n";
}

// The document of the results.
void writeDocument(std::ostream& out, const std::vector<RunResult>& results, const ReportContext& context) {
    out << std::fixed;
    bool all = !results.empty();
    bool any = false;
    for (const RunResult& r : results) {
        all = all && r.fullChessLegal;
        any = any || r.fullChessLegal;
    }
    out << "{\n";
    out << "  \"engine_lab\": \"Varnhold\",\n";
    out << "  \"all_runs_full_chess_legal\": " << boolText(all) << ",\n";
    out << "  \"has_full_chess_legal_runs\": " << boolText(any) << ",\n";
    out << "  \"exact_legal\": " << boolText(all) << ",\n";
    out << "  \"has_legal_runs\": " << boolText(any) << ",\n";
    out << "  \"runs\": [\n";
    for (size_t i = 0; i < results.size(); ++i) {
        writeRun(out, results[i]);
        out << (i + 1 < results.size() ? ",\n" : "\n");
    }
    out << "  ],\n";
    writeContext(out, context);
    out << "}\n";
}

}  // namespace

void JsonReportFile::commit(const std::vector<RunResult>& results, const ReportContext& context) {
    file_.commit([&](std::ostream& out) { writeDocument(out, results, context); });
}

void writeJsonReport(const std::string& jsonPath, const std::vector<RunResult>& results, const ReportContext& context) {
    JsonReportFile(jsonPath).commit(results, context);
}

}  // namespace varnhold
