#include "library/text_pool.hpp"

#include <cstdlib>
#include <cstring>

#include "base/json_writer.hpp"

namespace lumaro {

namespace {

void appendLength(PoolBytes& out, std::size_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

/** FNV-1a over the bytes: the texts are short, and a table of a few hundred thousand entries
 *  doesn't need more. */
std::uint32_t hashText(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (const char c : text)
    h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

constexpr std::size_t kFirstSlots = 1024;

/** Whether every byte is printable ASCII that JSON and HTML take as it is: most texts are, and
 *  they need no trial escaping. */
bool plainAscii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      return false;
    }
  }
  return true;
}

}  // namespace

TextPool::TextPool() : bytes_(1, '\0'), data_(bytes_.data()), size_(1) {}

TextPool& TextPool::operator=(TextPool&& other) noexcept {
  // A short string's bytes live inside the object: the pointer is taken again after the move.
  bytes_ = std::move(other.bytes_);
  data_ = bytes_.data();
  size_ = bytes_.size();
  root_ = std::move(other.root_);
  rootSize_ = other.rootSize_;
  other.bytes_.assign(1, '\0');
  other.data_ = other.bytes_.data();
  other.size_ = 1;
  other.root_ = nullptr;
  other.rootSize_ = 0;
  return *this;
}

TextPoolBuilder::TextPoolBuilder(std::shared_ptr<const TextPool> root) : root_(std::move(root)) {
  if (root_) {
    rootSize_ = static_cast<TextRef>(root_->bytes());  // the empty text is the root's
  } else {
    bytes_.push_back('\0');  // the empty text, at 0
  }
}

void TextPoolBuilder::carry(const TextPool& pool) {
  if (pool.root() != root_ || !bytes_.empty()) std::abort();  // positions would not match
  bytes_.assign(pool.data_, pool.size_);
}

void TextPoolBuilder::reserve(std::size_t bytes) {
  bytes_.reserve(bytes);
}

TextRef TextPoolBuilder::append(std::string_view text) {
  const auto ref = static_cast<TextRef>(rootSize_ + bytes_.size());
  if (plainAscii(text)) {
    appendLength(bytes_, text.size() * 2);
    bytes_.append(text);
    return ref;
  }
  scratch_.clear();
  appendJsonString(scratch_, text);
  // appendJsonString adds the quotes; the form between them is the text itself unless
  // something had to be escaped or replaced.
  const std::string_view json(scratch_.data() + 1, scratch_.size() - 2);
  const bool escaped = json != text;
  appendLength(bytes_, text.size() * 2 + (escaped ? 1 : 0));
  bytes_.append(text);
  if (escaped) {
    appendLength(bytes_, json.size());
    bytes_.append(json);
  }
  return ref;
}

TextRef TextPoolBuilder::add(std::string_view text) {
  if (text.empty()) return 0;
  return append(text);
}

void TextPoolBuilder::grow() {
  const std::size_t size = slots_.empty() ? kFirstSlots : slots_.size() * 2;
  std::vector<TextRef> slots(size, 0);
  std::vector<std::uint32_t> hashes(size, 0);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] == 0) continue;
    std::size_t at = slotHashes_[i] & (size - 1);
    while (slots[at] != 0)
      at = (at + 1) & (size - 1);
    slots[at] = slots_[i];
    hashes[at] = slotHashes_[i];
  }
  slots_ = std::move(slots);
  slotHashes_ = std::move(hashes);
}

TextRef TextPoolBuilder::intern(std::string_view text) {
  if (text.empty()) return 0;
  // At most half full, so that probe runs stay short.
  if ((interned_ + 1) * 2 > slots_.size()) grow();
  const std::uint32_t hash = hashText(text);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    if (slotHashes_[at] != hash) continue;
    const TextRef local = slots_[at] - 1;
    std::size_t first = 0;
    const char* p = TextPool::readLength(bytes_.data() + local, first);
    if ((first >> 1) == text.size() && std::memcmp(p, text.data(), text.size()) == 0) {
      return rootSize_ + local;
    }
  }
  const TextRef ref = append(text);
  slots_[at] = ref - rootSize_ + 1;
  slotHashes_[at] = hash;
  ++interned_;
  return ref;
}

TextPool TextPoolBuilder::finish() {
  TextPool pool;
  // A reservation far above what was used is given back (a copy); a close one is kept.
  if (bytes_.capacity() - bytes_.size() > bytes_.size() / 8) bytes_.shrink_to_fit();
  pool.bytes_ = std::move(bytes_);
  pool.data_ = pool.bytes_.data();
  pool.size_ = pool.bytes_.size();
  pool.root_ = std::move(root_);
  pool.rootSize_ = rootSize_;
  *this = TextPoolBuilder();
  return pool;
}

}  // namespace lumaro
