// The sampler: an ITIMER_PROF timer sends SIGPROF to whichever thread is using
// CPU; the handler unwinds that thread's stack and counts the stack in a table
// allocated up front (the handler itself allocates nothing). On stop the
// addresses are named from the ELF symbol tables of the loaded modules and the
// profile is encoded as profile.proto, gzip-compressed.

#include "profile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <sched.h>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <zlib.h>

#include "utils.hpp"

namespace tunnel {

namespace {

constexpr int samplingHz = 100;
// 1'000'000'000 / 100 gives 10'000'000 ns, so each counted sample stands for 10 ms of CPU time.
constexpr int64_t periodNanos = 1'000'000'000 / samplingHz;
constexpr int maxFrames = 64;
// On x86-64 a Stack takes 528 bytes (8 for count, 8 for depth with padding, 512 for pcs), so 8192
// slots reserve about 4.1 MiB.
constexpr size_t tableSlots = 1 << 13;  // distinct stacks kept
constexpr size_t maxProbes = 32;

// One distinct call stack, innermost frame first, and how often it was seen.
struct Stack {
    // Zero marks a free slot, so a slot in use must have a count of at least 1.
    uint64_t count;
    uint32_t depth;
    uintptr_t pcs[maxFrames];
};

// Everything the signal handler touches. busy admits one handler at a time
// (and the stopper); a sample that finds it taken is counted as lost.
struct Sampler {
    Stack* table = nullptr;
    std::atomic<bool> on{false};
    std::atomic_flag busy;
    std::atomic<uint64_t> lost{0};
};

Sampler sampler;

// State of the one profile of the process, used by the main thread only.
struct ProfileFile {
    // -1 while no profile runs; EnableProfile and StopProfile decide by this alone whether there
    // is one.
    int fd = -1;
    int64_t startWallNanos = 0;
    std::chrono::steady_clock::time_point start;
};

ProfileFile profileFile;

uint64_t hashStack(const uintptr_t* pcs, uint32_t depth) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < depth; ++i) h = (h ^ pcs[i]) * 1099511628211ull;
    return h;
}

// Open addressing with linear probing. Slots are not freed while sampling, so the first free one
// proves the stack is new. It runs inside the signal handler with busy held, which is why plain
// fields suffice. From slot 8191 the probe wraps to slot 0.
void countStack(const uintptr_t* pcs, uint32_t depth) {
    size_t slot = hashStack(pcs, depth) % tableSlots;
    for (size_t probe = 0; probe < maxProbes; ++probe, slot = (slot + 1) % tableSlots) {
        Stack& s = sampler.table[slot];
        if (s.count == 0) {
            s.depth = depth;
            std::memcpy(s.pcs, pcs, depth * sizeof(uintptr_t));
            s.count = 1;
            return;
        }
        if (s.depth == depth && std::memcmp(s.pcs, pcs, depth * sizeof(uintptr_t)) == 0) {
            ++s.count;
            return;
        }
    }
    // All 32 slots probed hold other stacks: the sample goes into the lost count rather than
    // letting the handler search on.
    sampler.lost.fetch_add(1, std::memory_order_relaxed);
}

// The unwinder's view starts inside this handler and the signal trampoline;
// the interrupted code begins at the frame whose address is the saved
// instruction pointer.
void recordSample(const ucontext_t* uc) {
    // Eight spare entries make room for the handler and trampoline frames that are skipped below,
    // so the interrupted code can still fill maxFrames.
    void* raw[maxFrames + 8];
    int n = backtrace(raw, maxFrames + 8);
    auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    uintptr_t pcs[maxFrames];
    uint32_t depth = 0;
    int first = 0;
    while (first < n && reinterpret_cast<uintptr_t>(raw[first]) != pc) ++first;
    if (first == n) {
        pcs[depth++] = pc;  // the unwinder lost the trail: keep the innermost frame only
    } else {
        for (int i = first; i < n && depth < maxFrames; ++i) pcs[depth++] = reinterpret_cast<uintptr_t>(raw[i]);
    }
    countStack(pcs, depth);
}

void onSigprof(int, siginfo_t*, void* context) {
    // The handler can interrupt code between a failed call and its reading of errno, and calls
    // made here may change it.
    int savedErrno = errno;
    if (sampler.on.load(std::memory_order_acquire)) {
        if (!sampler.busy.test_and_set(std::memory_order_acquire)) {
            // on is read again now that busy is held: a handler delayed after the first check may
            // get busy only after StopProfile has unmapped the table and cleared the flag, and
            // must then leave the table alone.
            if (sampler.on.load(std::memory_order_relaxed)) recordSample(static_cast<const ucontext_t*>(context));
            sampler.busy.clear(std::memory_order_release);
        } else {
            // SIGPROF is blocked in the thread that is handling it, so the holder is another
            // thread, or stopSampling. Waiting here would stall the interrupted code.
            sampler.lost.fetch_add(1, std::memory_order_relaxed);
        }
    }
    errno = savedErrno;
}

bool startSampling() {
    // Anonymous mappings are zero-filled, which makes every count 0 and so every slot free without
    // a pass over the table.
    void* mem = ::mmap(nullptr, tableSlots * sizeof(Stack), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    sampler.table = static_cast<Stack*>(mem);

    // The first backtrace loads the unwinder; it must not happen in the handler.
    void* warm[2];
    backtrace(warm, 2);

    struct sigaction sa{};
    sa.sa_sigaction = onSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) {
        ::munmap(mem, tableSlots * sizeof(Stack));
        sampler.table = nullptr;
        return false;
    }

    // Set before the timer starts so that the first signals count; by now the table is mapped and
    // the unwinder loaded.
    sampler.on.store(true, std::memory_order_release);
    itimerval timer{};
    // 1'000'000 / 100 is 10'000 microseconds. The first expiry uses the same value, since a zero
    // it_value would leave the timer disarmed.
    timer.it_interval.tv_usec = 1'000'000 / samplingHz;
    timer.it_value = timer.it_interval;
    if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
        sampler.on.store(false);
        return false;
    }
    return true;
}

// Stops the timer and waits for a handler that may still be running; the
// table is the caller's afterwards.
void stopSampling() {
    itimerval off{};
    setitimer(ITIMER_PROF, &off, nullptr);
    // Off first, then busy: once the loop below gets the flag, no handler is inside the table. The
    // flag stays set on return, and StopProfile clears it after unmapping.
    sampler.on.store(false, std::memory_order_release);
    while (sampler.busy.test_and_set(std::memory_order_acquire)) sched_yield();
    // The default action of SIGPROF ends the process, so a late signal has to be ignored rather
    // than left to the default.
    std::signal(SIGPROF, SIG_IGN);
}

// ---- Naming addresses ----------------------------------------------------

struct Symbol {
    uintptr_t start;  // relative to the module's load address
    uintptr_t size;
    std::string name;  // as in the symbol table (mangled)
};

// Function symbols of the ELF file at path (.symtab and .dynsym), sorted by
// address. Empty when the file can't be read or holds none.
std::vector<Symbol> readSymbols(const std::string& path) {
    std::vector<Symbol> out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st{};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return out;

    const auto* base = static_cast<const unsigned char*>(map);
    const auto size = size_t(st.st_size);
    // Compares by subtraction because off + len could wrap. With size 1000, off 900 and len 200
    // the test is 200 <= 100, so the range is refused.
    auto inside = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };

    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    // The order matters: the header must lie in the file before its fields are read, and e_shoff
    // and e_shnum are checked before any section header is touched.
    if (inside(0, sizeof(Elf64_Ehdr)) && std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
        eh->e_ident[EI_CLASS] == ELFCLASS64 && eh->e_shentsize == sizeof(Elf64_Shdr) &&
        inside(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr))) {
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
        for (size_t i = 0; i < eh->e_shnum; ++i) {
            const Elf64_Shdr& sh = sections[i];
            if ((sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) || sh.sh_link >= eh->e_shnum) continue;
            const Elf64_Shdr& strtab = sections[sh.sh_link];
            if (sh.sh_entsize != sizeof(Elf64_Sym) || !inside(sh.sh_offset, sh.sh_size) ||
                !inside(strtab.sh_offset, strtab.sh_size)) {
                continue;
            }
            const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh.sh_offset);
            const char* names = reinterpret_cast<const char*>(base + strtab.sh_offset);
            for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
                const Elf64_Sym& s = syms[k];
                int type = ELF64_ST_TYPE(s.st_info);
                if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value == 0 ||
                    s.st_name >= strtab.sh_size) {
                    continue;
                }
                const char* name = names + s.st_name;
                size_t len = strnlen(name, strtab.sh_size - s.st_name);
                if (len == 0 || s.st_name + len == strtab.sh_size) continue;  // empty or unterminated
                out.push_back({uintptr_t(s.st_value), uintptr_t(s.st_size), std::string(name, len)});
            }
        }
    }
    ::munmap(map, size);
    std::sort(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
    return out;
}

// Names that are not mangled C++ names, such as those of C functions, come back unchanged.
// __cxa_demangle allocates with malloc, hence free.
std::string demangle(const std::string& name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (d == nullptr) return name;
    std::string out = d;
    std::free(d);
    return out;
}

// A loaded ELF object: its load bias and executable segments.
struct Module {
    std::string path;
    uintptr_t bias = 0;
    struct Segment {
        uintptr_t start, limit;
        uint64_t fileOffset;
    };
    std::vector<Segment> exec;
    std::vector<Symbol> symbols;  // read on first use
    bool symbolsRead = false;
    uint64_t mappingId = 0;

    // Takes the last symbol starting at or below pc. With a symbol at 0x1000 of size 0x40, offset
    // 0x1020 matches, while 0x1050 falls in a gap and gives nullptr if no other symbol covers it.
    // The result points into symbols, which is filled only once; a failed read is remembered as
    // empty and not retried.
    const Symbol* find(uintptr_t pc) {
        if (!symbolsRead) {
            symbols = readSymbols(path);
            symbolsRead = true;
        }
        uintptr_t rel = pc - bias;
        auto it = std::upper_bound(symbols.begin(), symbols.end(), rel,
                                   [](uintptr_t a, const Symbol& s) { return a < s.start; });
        if (it == symbols.begin()) return nullptr;
        --it;
        // Symbols may have size 0, as hand-written assembly often does; those match at their exact
        // start only.
        if (rel < it->start + it->size || rel == it->start) return &*it;
        return nullptr;
    }
};

std::vector<Module> loadedModules() {
    std::vector<Module> mods;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            Module m;
            m.path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "/proc/self/exe";
            m.bias = info->dlpi_addr;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
                    m.exec.push_back({m.bias + ph.p_vaddr, m.bias + ph.p_vaddr + ph.p_memsz, ph.p_offset});
                }
            }
            // Modules without executable segments are dropped, so Finish can use exec.front() and
            // exec.back().
            if (!m.exec.empty()) static_cast<std::vector<Module>*>(data)->push_back(std::move(m));
            return 0;
        },
        &mods);
    for (Module& m : mods) {
        if (m.path != "/proc/self/exe") continue;
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        if (n > 0) m.path.assign(buf, size_t(n));
    }
    return mods;
}

// ---- Encoding ------------------------------------------------------------

// Appends protocol-buffer fields to a byte string.
class Proto {
public:
    void Varint(int field, uint64_t v) {
        key(field, 0);
        varint(v);
    }
    void Bytes(int field, std::string_view b) {
        key(field, 2);
        varint(b.size());
        buf_.append(b);
    }
    void Message(int field, const Proto& m) { Bytes(field, m.buf_); }
    void Packed(int field, std::span<const uint64_t> vs) {
        Proto p;
        for (uint64_t v : vs) p.varint(v);
        Bytes(field, p.buf_);
    }
    const std::string& Data() const { return buf_; }

private:
    // Field 4 with wire type 2 gives 4 << 3 | 2 = 34; type 0 is a varint, type 2 a
    // length-delimited value.
    void key(int field, int wireType) { varint(uint64_t(field) << 3 | uint64_t(wireType)); }
    // Seven bits per byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC
    // 0x02.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            buf_.push_back(char(v | 0x80));
            v >>= 7;
        }
        buf_.push_back(char(v));
    }
    std::string buf_;
};

// Builds the profile message (profile.proto field numbers).
class ProfileBuilder {
public:
    ProfileBuilder() : modules_(loadedModules()) {
        strings_.push_back("");
        for (size_t i = 0; i < modules_.size(); ++i) modules_[i].mappingId = i + 1;
    }

    // pcs runs innermost first, the order the format expects. The interrupted instruction keeps
    // its exact address; a call that ends a function returns to an address past it, so without the
    // step back the next function could be named.
    void AddSample(std::span<const uintptr_t> pcs, uint64_t count) {
        std::vector<uint64_t> locs;
        for (size_t i = 0; i < pcs.size(); ++i) {
            // A caller's frame holds a return address: step back into the call.
            locs.push_back(location(i == 0 ? pcs[i] : pcs[i] - 1));
        }
        addSample(locs, count);
    }

    // Samples that could not be recorded, under a frame of their own.
    void AddLost(uint64_t count) {
        // This location has no address and so no entry in locationIds_; ids come from the size of
        // locations_, which keeps the next one unique.
        uint64_t id = locations_.size() + 1;
        Proto loc;
        loc.Varint(1, id);
        loc.Message(4, line(function("[lost samples]", "")));
        locations_.push_back(loc);
        addSample(std::vector<uint64_t>{id}, count);
    }

    // To be called once, after the last sample: str, function and location add to the tables
    // written here.
    std::string Finish(int64_t timeNanos, int64_t durationNanos) {
        Proto p;
        p.Message(1, valueType("samples", "count"));
        p.Message(1, valueType("cpu", "nanoseconds"));
        for (const Proto& s : samples_) p.Message(2, s);
        for (const Module& m : modules_) {
            Proto mp;
            mp.Varint(1, m.mappingId);
            // One mapping covers the module from its first executable segment to its last; it
            // relies on the ELF rule that loadable segments are listed by ascending address.
            mp.Varint(2, m.exec.front().start);
            mp.Varint(3, m.exec.back().limit);
            mp.Varint(4, m.exec.front().fileOffset);
            mp.Varint(5, uint64_t(str(m.path)));
            mp.Varint(7, 1);  // has_functions
            p.Message(3, mp);
        }
        for (const Proto& l : locations_) p.Message(4, l);
        for (const Proto& f : functions_) p.Message(5, f);
        Proto periodType = valueType("cpu", "nanoseconds");  // interns before the table is written
        for (const std::string& s : strings_) p.Bytes(6, s);
        p.Varint(9, uint64_t(timeNanos));
        p.Varint(10, uint64_t(durationNanos));
        p.Message(11, periodType);
        p.Varint(12, uint64_t(periodNanos));
        return p.Data();
    }

private:
    int64_t str(const std::string& s) {
        auto [it, added] = stringIds_.try_emplace(s, int64_t(strings_.size()));
        if (added) strings_.push_back(s);
        return it->second;
    }

    Proto valueType(const std::string& type, const std::string& unit) {
        Proto v;
        v.Varint(1, uint64_t(str(type)));
        v.Varint(2, uint64_t(str(unit)));
        return v;
    }

    Proto line(uint64_t functionId) {
        Proto l;
        l.Varint(1, functionId);
        return l;
    }

    // Functions are keyed by readable name, so symbols that demangle alike share one record, with
    // the system name of the first.
    uint64_t function(const std::string& name, const std::string& systemName) {
        auto [it, added] = functionIds_.try_emplace(name, functions_.size() + 1);
        if (added) {
            Proto f;
            f.Varint(1, it->second);
            f.Varint(2, uint64_t(str(name)));
            f.Varint(3, uint64_t(str(systemName.empty() ? name : systemName)));
            functions_.push_back(f);
        }
        return it->second;
    }

    Module* moduleOf(uintptr_t pc) {
        for (Module& m : modules_) {
            for (const Module::Segment& s : m.exec) {
                if (pc >= s.start && pc < s.limit) return &m;
            }
        }
        return nullptr;
    }

    // One location per address, made on first sight. The id is its position in locations_ plus 1,
    // so the push below must happen before another location is added.
    uint64_t location(uintptr_t pc) {
        auto [it, added] = locationIds_.try_emplace(pc, locations_.size() + 1);
        if (!added) return it->second;

        std::string name, systemName;
        Module* m = moduleOf(pc);
        if (const Symbol* sym = m ? m->find(pc) : nullptr) {
            systemName = sym->name;
            name = demangle(sym->name);
        } else if (m) {
            // Gives the file name and offset, such as libx.so+0x1234. A path without a slash is
            // kept whole, as npos + 1 wraps to 0.
            name = fmt::format("{}+{:#x}", m->path.substr(m->path.rfind('/') + 1), pc - m->bias);
        } else {
            name = fmt::format("{:#x}", pc);
        }
        Proto loc;
        loc.Varint(1, it->second);
        if (m) loc.Varint(2, m->mappingId);
        loc.Varint(3, pc);
        loc.Message(4, line(function(name, systemName)));
        locations_.push_back(loc);
        return it->second;
    }

    // A stack seen 3 times gets the values 3 and 30'000'000 ns, in the order of the two value
    // types Finish writes.
    void addSample(std::span<const uint64_t> locationIds, uint64_t count) {
        const uint64_t values[] = {count, count * uint64_t(periodNanos)};
        Proto s;
        s.Packed(1, locationIds);
        s.Packed(2, values);
        samples_.push_back(s);
    }

    std::vector<Module> modules_;
    std::vector<std::string> strings_;
    std::unordered_map<std::string, int64_t> stringIds_;
    std::unordered_map<std::string, uint64_t> functionIds_;
    std::unordered_map<uintptr_t, uint64_t> locationIds_;
    std::vector<Proto> functions_;
    std::vector<Proto> locations_;
    std::vector<Proto> samples_;
};

std::string gzip(std::string_view in) {
    z_stream zs{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound is the worst-case size, so a single deflate call with Z_FINISH can complete.
    std::string out(deflateBound(&zs, uLong(in.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

bool EnableProfile(const std::string& name) {
    // Opened before sampling starts, so a bad path is reported at once and is the only cause of a
    // false result.
    int fd = ::open(name.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        Log().Print(PathError("open", name, errno).Text());
        return false;
    }
    if (profileFile.fd >= 0 || !startSampling()) {
        ::close(fd);  // a profile already runs, or sampling can't start: the file stays empty
        return true;
    }
    profileFile.fd = fd;
    profileFile.startWallNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    profileFile.start = std::chrono::steady_clock::now();
    return true;
}

void StopProfile() {
    if (profileFile.fd < 0) return;
    stopSampling();
    // Taken before addresses are named, as reading symbol tables can take long and is not part of
    // the profile.
    auto duration = std::chrono::steady_clock::now() - profileFile.start;

    ProfileBuilder b;
    for (size_t i = 0; i < tableSlots; ++i) {
        const Stack& s = sampler.table[i];
        if (s.count > 0) b.AddSample(std::span(s.pcs, s.depth), s.count);
    }
    if (uint64_t lost = sampler.lost.load()) b.AddLost(lost);
    std::string data = b.Finish(profileFile.startWallNanos,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
    WriteAll(profileFile.fd, gzip(data));
    ::close(profileFile.fd);
    profileFile.fd = -1;

    ::munmap(sampler.table, tableSlots * sizeof(Stack));
    sampler.table = nullptr;
    sampler.lost.store(0);
    // Held since stopSampling; left set, it would make the next profile count every sample as
    // lost.
    sampler.busy.clear();
}

}  // namespace tunnel
