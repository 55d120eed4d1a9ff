// The table of results: the rows, the best of the rounds of each pair, and
// the summary of peak memory.
#include "support.h"

#include <algorithm>

namespace bench {

// ---- results ----

namespace {

std::vector<Row> rows;
long largestpeak = -1;
bool anyinexact = false;
bool allok = true;

} // namespace

void addrow(const Row& r) {
    rows.push_back(r);
}

Row dashrow(const std::string& name, const std::string& size, const std::string& target,
            const std::string& note) {
    // Made whole: assigning "-" to the strings of a Row trips GCC 12's
    // -Wrestrict, a false warning.
    return Row{.name = name,
               .size = size,
               .program = "-",
               .plain = "-",
               .target = target,
               .cpu = "-",
               .note = note};
}

void notepeak(const Proc& p) {
    largestpeak = std::max(largestpeak, p.peakkib);
    anyinexact |= !p.exactpeak;
}

void notefailed() {
    allok = false;
}

bool allran() {
    return allok;
}

void measure(const std::string& name, const std::string& size, std::size_t rounds,
             const std::function<Sample()>& program, const std::function<Sample()>& plain,
             bool higher, double target, const std::string& unit, const char* format,
             std::size_t mib) {
    Sample best, bestplain;
    best.seconds = bestplain.seconds = -1;
    std::string notes;
    long peak = -1, priv = -1;
    bool ok = true;
    auto addnote = [&](const std::string& n) {
        if (!n.empty() && notes.find(n) == std::string::npos)
            notes += (notes.empty() ? "" : "; ") + n;
    };
    for (std::size_t i = 0; i < rounds; ++i) {
        Sample s = program();
        Sample q = plain();
        ok &= s.ok && q.ok;
        addnote(s.note);
        addnote(q.note.empty() ? "" : "plain: " + q.note);
        if (s.ok && (best.seconds < 0 || s.seconds < best.seconds))
            best = s;
        peak = std::max(peak, s.peakkib);
        priv = std::max(priv, s.privkib);
        if (q.ok && (bestplain.seconds < 0 || q.seconds < bestplain.seconds))
            bestplain = q;
        std::fprintf(stderr, "  %s, round %zu: program %s, plain %s\n", name.c_str(), i + 1,
                     s.ok ? fmt(format, s.seconds).c_str() : "failed",
                     q.ok ? fmt(format, q.seconds).c_str() : "failed");
    }
    Row r;
    r.name = name;
    r.size = size;
    r.program = best.seconds < 0 ? "failed" : fmt(format, best.seconds) + " " + unit;
    r.plain = bestplain.seconds < 0 ? "failed" : fmt(format, bestplain.seconds) + " " + unit;
    if (best.seconds > 0 && bestplain.seconds > 0)
        r.ratio = higher ? bestplain.seconds / best.seconds : best.seconds / bestplain.seconds;
    r.target = target < 0 ? "quoted" : (higher ? ">= " : "<= ") + fmt("%.2f", target);
    r.met = ok && r.ratio >= 0 && (target < 0 || (higher ? r.ratio >= target : r.ratio <= target));
    r.peakkib = peak;
    r.privkib = priv;
    r.cpu = best.seconds < 0 ? "-" : fmt("%.3f", best.cpu);
    if (mib && best.seconds > 0)
        notes =
            fmt("%.0f MiB/s", static_cast<double>(mib) / best.seconds) +
            (bestplain.seconds > 0 ? fmt(" vs %.0f", static_cast<double>(mib) / bestplain.seconds)
                                   : "") +
            (notes.empty() ? "" : "; " + notes);
    r.note = notes;
    allok &= ok;
    rows.push_back(r);
}

void printtable() {
    std::printf("%-34s %-12s %12s %12s %6s %8s %4s %8s %8s %7s  %s\n", "section", "size", "program",
                "plain loop", "ratio", "target", "met", "peak KiB", "priv KiB", "cpu s", "notes");
    for (const Row& r : rows) {
        std::string ratio = r.ratio < 0 ? "-" : fmt(r.ratio < 0.1 ? "%.3f" : "%.2f", r.ratio);
        std::string peak = r.peakkib < 0 ? "-" : std::to_string(r.peakkib);
        std::string priv = r.privkib < 0 ? "-" : std::to_string(r.privkib);
        const char* met = r.target == "quoted" ? "" : r.met ? "yes" : "NO";
        std::printf("%-34s %-12s %12s %12s %6s %8s %4s %8s %8s %7s  %s\n", r.name.c_str(),
                    r.size.c_str(), r.program.c_str(), r.plain.c_str(), ratio.c_str(),
                    r.target.c_str(), met, peak.c_str(), priv.c_str(), r.cpu.c_str(),
                    r.note.c_str());
    }
    if (largestpeak >= 0)
        std::printf("peak memory: largest %ld KiB over every run of the program (target < 2048 "
                    "KiB): %s%s\n",
                    largestpeak, largestpeak < 2048 ? "met" : "NOT MET",
                    anyinexact ? " (some figures from wait4, which include the fork's pages)" : "");
}

} // namespace bench
