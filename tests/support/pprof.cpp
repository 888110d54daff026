/*
 * Decodes a gzip-compressed profile message by hand: ParseProfile inflates the bytes, splits the
 * top-level message into fields, then splits each nested message the same way. Byte-string fields
 * are views into the inflated buffer, so that buffer must outlive every Fields built from it; the
 * names are copied into the Profile. The string table is collected first because the other
 * messages name things by index into it. A broken gzip stream or an unsplittable field gives
 * nullopt, while a string index or id that leads nowhere does not.
 */
#include "support/pprof.hpp"

#include <algorithm>
#include <string_view>
#include <zlib.h>

namespace testsupport {

namespace {

std::optional<std::string> gunzip(const std::string& in) {
    z_stream zs{};
    // 15 is the largest window (32 KiB); adding 16 makes zlib demand a gzip header and trailer, so
    // a bare zlib stream is refused.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buf[65536];
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    // Z_STREAM_END is reached only after the trailer's checksum matched; truncated input stops
    // with Z_BUF_ERROR, and what was inflated until then is dropped.
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Walks the fields of one protocol-buffer message.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    // The next field: its number, wire type, and value (varint) or bytes.
    bool Next(int& field, int& wireType, uint64_t& value, std::string_view& bytes) {
        // False means the end of the message or a broken field; Failed() tells which. Wire types 1
        // and 5 set neither value nor bytes, which then still hold an earlier field's data.
        if (data_.empty() || failed_) return false;
        uint64_t key;
        if (!varint(key)) return false;
        // A key byte of 0x12 (18) gives field 18 >> 3 = 2 and wire type 18 & 7 = 2.
        field = int(key >> 3);
        wireType = int(key & 7);
        switch (wireType) {
        case 0: return varint(value);
        case 2: {
            uint64_t len = 0;
            // Checked before substr, which would quietly shorten a truncated field instead of
            // failing.
            if (!varint(len) || len > data_.size()) return fail();
            bytes = data_.substr(0, len);
            data_.remove_prefix(len);
            return true;
        }
        case 1:
        case 5: {
            size_t n = wireType == 1 ? 8 : 4;
            if (data_.size() < n) return fail();
            data_.remove_prefix(n);
            return true;
        }
        default: return fail();
        }
    }
    bool Failed() const { return failed_; }
    bool Done() const { return data_.empty(); }

    bool varint(uint64_t& v) {
        v = 0;
        // Seven bits a byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. A tenth byte that
        // still has its top bit set fails.
        for (int shift = 0; shift < 64; shift += 7) {
            if (data_.empty()) return fail();
            auto b = static_cast<unsigned char>(data_[0]);
            data_.remove_prefix(1);
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return fail();
    }

private:
    bool fail() {
        failed_ = true;
        return false;
    }
    std::string_view data_;
    bool failed_ = false;
};

// Values of a repeated integer field, packed or not.
bool appendInts(int wireType, uint64_t value, std::string_view bytes, std::vector<uint64_t>& out) {
    if (wireType == 0) {
        out.push_back(value);
        return true;
    }
    Reader r(bytes);
    while (!r.Done()) {
        uint64_t v = 0;
        if (!r.varint(v)) return false;
        out.push_back(v);
    }
    return true;
}

// Fields of a small message as (field -> varint values, field -> byte strings).
struct Fields {
    std::map<int, std::vector<uint64_t>> ints;
    std::map<int, std::vector<std::string_view>> bytes;
};

bool fields(std::string_view data, Fields& out, std::initializer_list<int> packed = {}) {
    Reader r(data);
    int f = 0, w = 0;
    uint64_t v = 0;
    std::string_view b;
    while (r.Next(f, w, v, b)) {
        // Wire type 2 looks the same for packed integers and for strings, so the caller names the
        // packed fields.
        bool isPacked = std::find(packed.begin(), packed.end(), f) != packed.end();
        if (w == 0 || (w == 2 && isPacked)) {
            if (!appendInts(w, v, b, out.ints[f])) return false;
        } else if (w == 2) {
            out.bytes[f].push_back(b);
        }
    }
    return !r.Failed();
}

uint64_t first(const Fields& f, int field) {
    auto it = f.ints.find(field);
    // An absent field reads as 0, since encoders may leave out zero values.
    return it == f.ints.end() || it->second.empty() ? 0 : it->second.front();
}

}  // namespace

std::vector<std::string> Profile::Stack(const Sample& s) const {
    std::vector<std::string> names;
    for (uint64_t loc : s.locationIds) {
        auto it = locationFunctions.find(loc);
        // An unknown location is skipped, an unknown function shows as "?". A location with
        // several functions adds a name for each.
        if (it == locationFunctions.end()) continue;
        for (uint64_t fn : it->second) {
            auto name = functionNames.find(fn);
            names.push_back(name == functionNames.end() ? "?" : name->second);
        }
    }
    return names;
}

std::optional<Profile> ParseProfile(const std::string& data) {
    std::optional<std::string> raw = gunzip(data);
    if (!raw) return std::nullopt;

    Fields top;
    if (!fields(*raw, top)) return std::nullopt;
    std::vector<std::string> strings;
    for (std::string_view s : top.bytes[6]) strings.emplace_back(s);
    auto str = [&](uint64_t i) { return i < strings.size() ? strings[i] : std::string("<bad string index>"); };

    Profile p;
    for (std::string_view vt : top.bytes[1]) {
        Fields f;
        if (!fields(vt, f)) return std::nullopt;
        p.sampleTypes.emplace_back(str(first(f, 1)), str(first(f, 2)));
    }
    for (std::string_view s : top.bytes[2]) {
        Fields f;
        // The bytes 0A 02 03 05 are field 1, packed, two bytes long: location ids 3 and 5.
        if (!fields(s, f, {1, 2})) return std::nullopt;
        Profile::Sample sample;
        sample.locationIds = f.ints[1];
        // Negative values arrive as 64-bit two's complement, so the cast restores the sign.
        for (uint64_t v : f.ints[2]) sample.values.push_back(int64_t(v));
        p.samples.push_back(sample);
    }
    for (std::string_view l : top.bytes[4]) {
        Fields f;
        if (!fields(l, f)) return std::nullopt;
        // This makes an entry even for a location without lines.
        std::vector<uint64_t>& fns = p.locationFunctions[first(f, 1)];
        for (std::string_view line : f.bytes[4]) {
            Fields lf;
            if (!fields(line, lf)) return std::nullopt;
            fns.push_back(first(lf, 1));
        }
    }
    for (std::string_view fn : top.bytes[5]) {
        Fields f;
        if (!fields(fn, f)) return std::nullopt;
        p.functionNames[first(f, 1)] = str(first(f, 2));
    }
    if (!top.bytes[11].empty()) {
        Fields f;
        if (!fields(top.bytes[11].front(), f)) return std::nullopt;
        p.periodType = {str(first(f, 1)), str(first(f, 2))};
    }
    p.period = int64_t(first(top, 12));
    return p;
}

}  // namespace testsupport
