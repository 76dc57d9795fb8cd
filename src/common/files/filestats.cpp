/*
 * Keeps the per-descriptor counters declared in the header in a process-wide map from descriptor
 * number to a heap-allocated fstats, and writes them out. The hooks run in order for each
 * descriptor: initstats when it opens, addstats after each transfer with a start taken from
 * starttime, and endstats when it closes. showstats may run at any time and walks the whole map.
 */
#include "common/files/filestats.h"

#include "common/log/debug.h"
#include "common/time/timer.h"

// Indexed by kinds, so the order must follow the enum; each fstats copies these labels into its
// opstats images.
const char* const filestats::labels[filestats::lastkind] = {"read", "writ", "apnd", "mprd", "mpwr", "mpcp"};

FILE* filestats::filestatfile = nullptr;

filestats::fstats::fstats(const ustring& n) : name(n) {
    for (int k = 0; k < lastkind; ++k) stat[k].image = ustring(labels[k]);
}

tassoc<scalar<int>, filestats::fstats*>& filestats::registry() {
    // Lives for the process: descriptors may be closed by static
    // destructors after any registry object would be gone.
    static auto* stats = [] {
        auto* t = new tassoc<scalar<int>, fstats*>(32, true);
        t->addref();
        return t;
    }();
    return *stats;
}

double filestats::starttime() { return file::enablestats ? timer::now() : 0; }

void filestats::initstats(const ustring& name, int fd) {
    if (!file::enablestats) return;
    fstats* old = nullptr;
    // A descriptor number reused without endstats would otherwise keep the earlier file's
    // counters; the old object is replaced and freed.
    registry().remove(fd, old);
    delete old;
    registry().enter(fd, new fstats(name));
}

void filestats::addstats(kinds kind, int fd, long res, double start, fileoffset) {
    // Failed or empty transfers (res of -1 or 0) and out-of-range kinds count nothing.
    if (!file::enablestats || res <= 0 || kind < 0 || kind >= lastkind) return;
    fstats* f = nullptr;
    if (!registry().lookup(fd, f) || f == nullptr) return;
    opstats& s = f->stat[kind];
    condscope lock(s.mut, true);
    s.calls += 1;
    s.bytes += static_cast<double>(res);
    // Elapsed seconds since the start the caller took from starttime.
    s.secs += timer::now() - start;
}

void filestats::endstats(int fd) {
    if (!file::enablestats) return;
    fstats* old = nullptr;
    if (registry().remove(fd, old)) delete old;
}

void filestats::showstats() {
    if (!file::enablestats) return;
    if (filestatfile == nullptr) filestatfile = fopen("filestatfile", "w");
    PN_VERIFY(filestatfile != __null);
    if (filestatfile == nullptr) return;
    const ustring now = timer::nowstring();

    class writer : public tassoc<scalar<int>, fstats*>::iterator {
    public:
        writer(FILE* out, const ustring& stamp) : f(out), when(stamp) {}
        void callback(const scalar<int>&, fstats* const& st) override {
            for (opstats& s : st->stat) {
                condscope lock(s.mut, true);
                fprintf(f, "%s %s %-8s %-12.0f %-12.0f %-16.3f\n", when.tostr(), st->name.tostr(), s.image.tostr(),
                        s.calls, s.bytes, s.secs);
                // Zeroed under the same lock as the print, so a concurrent addstats lands wholly
                // in this report or in the next.
                s.calls = s.bytes = s.secs = 0;
            }
        }

    private:
        FILE* f;
        ustring when;
    } w(filestatfile, now);
    registry().iterate(&w);
    fflush(filestatfile);
}

void file::showstats() { filestats::showstats(); }
