/*
 * Builds and parses DNS messages in wire form. Encoding appends big-endian fields and uncompressed
 * names to one growing buffer, then goes back to fill in each record's data length. Decoding moves
 * one Reader through the input, and its position is shared by all the steps, so header, questions
 * and records must be read in wire order. A, AAAA, TXT, PTR and CNAME data become typed values,
 * while other types stay raw bytes. An error gives up the whole message, not just the entry it was
 * found in.
 */
#include "dns/message.hpp"
#include "p2p/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace p2p::dns {

namespace {

base::Error malformed(std::string what) { return base::Error("DNS message: " + std::move(what)).with_kind(Errc::malformed); }

void put16(base::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(base::Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

std::string_view trim_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Writes each label behind a length byte, then a closing zero: "a.bc" becomes 1 'a' 2 'b' 'c' 0.
// An empty name or a lone dot gives just the zero, the root. After an error the labels already
// written stay in `out`, so the caller must discard the buffer.
base::Status put_name(base::Bytes& out, std::string_view name) {
  name = trim_dot(name);
  // The wire form is two bytes longer than the dotted text: the first length byte, since later
  // ones take the place of dots, and the closing zero.
  if (name.size() + 2 > kMaxNameSize) return base::fail(malformed(fmt::format("name of {} bytes is too long", name.size())));
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return base::fail(malformed("a label is empty or longer than 63 bytes"));
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
  return {};
}

// Cursor over the whole message, which it views and does not own: the bytes must outlive the
// Reader and the views that bytes() returns. A failed name() leaves the position where it was.
class Reader {
 public:
  explicit Reader(base::ByteView in) : in_(in) {}

  base::Result<uint16_t> u16() {
    if (pos_ + 2 > in_.size()) return base::fail(malformed("truncated"));
    uint16_t v = static_cast<uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  base::Result<uint32_t> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return (uint32_t{*hi} << 16) | *lo;
  }

  // A name at the current position, following compression pointers; each
  // pointer must point before the pointer itself, so the walk ends.
  base::Result<std::string> name() {
    std::string out;
    size_t at = pos_;
    // Holds the start of the current run of labels, and each jump lowers it. A name at 40 that
    // points to 12 may next point only below 12, so walking forward from 12 into the same pointer
    // again is refused.
    size_t limit = pos_;  // a pointer must go below this
    bool jumped = false;
    for (;;) {
      if (at >= in_.size()) return base::fail(malformed("truncated name"));
      uint8_t len = in_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= in_.size()) return base::fail(malformed("truncated name"));
        // The offset has 14 bits, the low six of this byte above the whole next one: 0xC0 0x0C
        // means 12, counted from the start of the message.
        size_t target = (size_t{len & 0x3fu} << 8) | in_[at + 1];
        if (target >= limit) return base::fail(malformed("compression pointer does not point backwards"));
        // Only the first pointer moves the cursor: the field after the name begins right behind
        // those two bytes, wherever the walk goes on.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if (len & 0xc0) return base::fail(malformed("unknown label type"));
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (at + 1 + len > in_.size()) return base::fail(malformed("truncated label"));
      if (out.size() + len + 1 > kMaxNameSize) return base::fail(malformed("name longer than 255 bytes"));
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(in_.data() + at + 1), len);
      at += 1 + len;
    }
  }

  base::Result<base::ByteView> bytes(size_t n) {
    if (pos_ + n > in_.size()) return base::fail(malformed("truncated record data"));
    auto v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }
  size_t size() const { return in_.size(); }

 private:
  base::ByteView in_;
  size_t pos_ = 0;
};

base::Result<Record> read_record(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  rec.name = std::move(*name);
  auto type = r.u16();
  // After a failure the later steps pass the error along without reading, so the one check of
  // `rdlen` covers all four fields and makes the dereferences below valid.
  auto klass = type ? r.u16() : type;
  auto ttl = klass ? r.u32() : base::Result<uint32_t>(std::unexpected(klass.error()));
  auto rdlen = ttl ? r.u16() : base::Result<uint16_t>(std::unexpected(ttl.error()));
  if (!rdlen) return std::unexpected(rdlen.error());
  rec.type = *type;
  rec.klass = *klass;
  rec.ttl = *ttl;
  size_t start = r.pos();
  auto data = r.bytes(*rdlen);
  if (!data) return std::unexpected(data.error());
  switch (static_cast<RecordType>(rec.type)) {
    case RecordType::A: {
      if (data->size() != 4) return base::fail(malformed("A record data is not 4 bytes"));
      std::array<uint8_t, 4> a{};
      std::copy(data->begin(), data->end(), a.begin());
      rec.data = a;
      break;
    }
    case RecordType::AAAA: {
      if (data->size() != 16) return base::fail(malformed("AAAA record data is not 16 bytes"));
      std::array<uint8_t, 16> a{};
      std::copy(data->begin(), data->end(), a.begin());
      rec.data = a;
      break;
    }
    case RecordType::TXT: {
      std::vector<std::string> strings;
      size_t i = 0;
      // Zero-length strings are kept as entries, and empty record data gives an empty list.
      while (i < data->size()) {
        size_t n = (*data)[i];
        if (i + 1 + n > data->size()) return base::fail(malformed("TXT string runs past its record"));
        strings.emplace_back(reinterpret_cast<const char*>(data->data() + i + 1), n);
        i += 1 + n;
      }
      rec.data = std::move(strings);
      break;
    }
    case RecordType::PTR:
    case RecordType::CNAME: {
      // The target may be compressed against the rest of the message.
      size_t after = r.pos();
      // Goes back to read the data through the Reader, because a pointer is an offset into the
      // whole message and can't be resolved within the `data` slice.
      r.seek(start);
      auto target = r.name();
      if (!target) return std::unexpected(target.error());
      // name() is bounded by the message, not by the record, so this catches a target that stops
      // short of the record's end or runs beyond it.
      if (r.pos() != after) return base::fail(malformed("PTR or CNAME target does not fill its record"));
      rec.data = std::move(*target);
      break;
    }
    default:
      rec.data = base::Bytes(data->begin(), data->end());
  }
  return rec;
}

// `st` carries the first error across calls: once it is set, later records are skipped. The buffer
// may then hold half a record, which Message::encode drops.
void put_record(base::Bytes& out, const Record& rec, base::Status& st) {
  if (!st) return;
  st = put_name(out, rec.name);
  if (!st) return;
  put16(out, rec.type);
  put16(out, rec.klass);
  put32(out, rec.ttl);
  size_t len_at = out.size();
  // Placeholder for the data length, which is known only after the data is written; for an A
  // record it ends up as 0, 4.
  put16(out, 0);
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          for (const auto& s : d) {
            if (s.size() > 255) {
              st = base::fail(malformed("TXT string longer than 255 bytes"));
              return;
            }
            out.push_back(static_cast<uint8_t>(s.size()));
            out.insert(out.end(), s.begin(), s.end());
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          st = put_name(out, d);
        } else {
          out.insert(out.end(), d.begin(), d.end());
        }
      },
      rec.data);
  // The 2 takes out the length field itself, which does not count as data.
  size_t len = out.size() - len_at - 2;
  if (len > 0xffff) st = base::fail(malformed("record data too long"));
  out[len_at] = static_cast<uint8_t>(len >> 8);
  out[len_at + 1] = static_cast<uint8_t>(len);
}

}  // namespace

Record Record::a(std::string name, uint32_t ttl, std::array<uint8_t, 4> address) {
  return Record{std::move(name), static_cast<uint16_t>(RecordType::A), kClassIn, ttl, address};
}
Record Record::aaaa(std::string name, uint32_t ttl, std::array<uint8_t, 16> address) {
  return Record{std::move(name), static_cast<uint16_t>(RecordType::AAAA), kClassIn, ttl, address};
}
Record Record::txt(std::string name, uint32_t ttl, std::vector<std::string> strings) {
  return Record{std::move(name), static_cast<uint16_t>(RecordType::TXT), kClassIn, ttl, std::move(strings)};
}
Record Record::ptr(std::string name, uint32_t ttl, std::string target) {
  return Record{std::move(name), static_cast<uint16_t>(RecordType::PTR), kClassIn, ttl, std::move(target)};
}

Record Record::cname(std::string name, uint32_t ttl, std::string target) {
  return Record{std::move(name), static_cast<uint16_t>(RecordType::CNAME), kClassIn, ttl, std::move(target)};
}

base::Result<base::Bytes> Message::encode() const {
  base::Bytes out;
  put16(out, id);
  put16(out, flags);
  put16(out, static_cast<uint16_t>(questions.size()));
  put16(out, static_cast<uint16_t>(answers.size()));
  put16(out, static_cast<uint16_t>(authorities.size()));
  put16(out, static_cast<uint16_t>(additionals.size()));
  for (const auto& q : questions) {
    if (auto st = put_name(out, q.name); !st) return std::unexpected(st.error());
    put16(out, q.type);
    put16(out, q.klass);
  }
  base::Status st;
  for (const auto* section : {&answers, &authorities, &additionals})
    for (const auto& r : *section) put_record(out, r, st);
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<Message> Message::decode(base::ByteView bytes) {
  Reader r(bytes);
  Message m;
  uint16_t counts[6] = {};
  for (auto& c : counts) {
    auto v = r.u16();
    if (!v) return base::fail(malformed("shorter than its header"));
    c = *v;
  }
  m.id = counts[0];
  m.flags = counts[1];
  // Bounds what is stored before any entry is read, since each 16-bit count could claim up to
  // 65535 entries.
  if (size_t{counts[2]} + counts[3] + counts[4] + counts[5] > kMaxRecords)
    return base::fail(malformed(fmt::format("more than {} questions and records", kMaxRecords)));
  for (uint16_t i = 0; i < counts[2]; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    auto type = r.u16();
    auto klass = type ? r.u16() : type;
    if (!klass) return std::unexpected(klass.error());
    q.type = *type;
    q.klass = *klass;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // counts[3] to counts[5] line up with `sections`, in the order the records follow each other
    // on the wire.
    for (uint16_t i = 0; i < counts[3 + s]; ++i) {
      auto rec = read_record(r);
      if (!rec) return std::unexpected(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  // Bytes after the last counted record are ignored.
  return m;
}

// Ignores ASCII case and one trailing dot on either side, so "Host.local." equals "host.local".
bool same_name(std::string_view a, std::string_view b) {
  a = trim_dot(a);
  b = trim_dot(b);
  return base::ascii_iequals(a, b);
}

}  // namespace p2p::dns
