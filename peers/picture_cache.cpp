#include "peers/picture_cache.hpp"

#include <vector>

namespace lumaro {

struct PictureCache::State {
  State(std::size_t budgetBytes, std::size_t keptBytes)
      : budget(budgetBytes), keptLimit(keptBytes) {}

  const std::size_t budget;
  const std::size_t keptLimit;

  mutable std::mutex mu;
  std::condition_variable readDone;
  std::size_t live = 0;      // guarded by mu: bytes of every picture not yet released
  std::size_t keptSize = 0;  // guarded by mu
  /** Recently served pictures, most recent first; they count in `live` while kept. */
  std::list<std::pair<std::string, Bytes>> kept;  // guarded by mu
  /** Pictures being read, so that a second request waits for the first read. */
  std::map<std::string, int> reading;  // guarded by mu
};

PictureCache::PictureCache(std::size_t budget, std::size_t kept)
    : state_(std::make_shared<State>(budget, kept)) {}

std::size_t PictureCache::liveBytes() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

Result<PictureCache::Bytes> PictureCache::get(const std::string& key, std::int64_t sizeFound,
                                              const std::function<Result<std::string>()>& read) {
  State& s = *state_;
  if (sizeFound < 0) return Error("busy");
  const auto reserved = static_cast<std::size_t>(sizeFound);
  // Pictures that leave the kept list are released only after the lock is let go: releasing
  // the last hold on one takes the lock to count its bytes out.
  std::vector<Bytes> released;
  // Makes room for `size` more bytes, kept pictures giving way first; a kept picture that a
  // request still sends frees nothing. Called with mu held.
  const auto makeRoom = [&](std::size_t size) {
    std::size_t freed = 0;
    while (s.live - freed + size > s.budget && !s.kept.empty()) {
      Bytes& last = s.kept.back().second;
      s.keptSize -= last->size();
      if (last.use_count() == 1) freed += last->size();
      released.push_back(std::move(last));
      s.kept.pop_back();
    }
    return s.live - freed + size <= s.budget;
  };
  {
    std::unique_lock lock(s.mu);
    for (;;) {
      for (auto it = s.kept.begin(); it != s.kept.end(); ++it) {
        if (it->first != key) continue;
        s.kept.splice(s.kept.begin(), s.kept, it);
        return s.kept.front().second;
      }
      if (s.reading.count(key) == 0) break;
      s.readDone.wait(lock);
    }
    // The bytes are set aside before the read: requests for large pictures are refused before
    // they read anything, however many come at once.
    if (!makeRoom(reserved)) {
      lock.unlock();
      released.clear();
      return Error("busy");
    }
    s.live += reserved;
    s.reading[key] = 1;
  }
  released.clear();
  Result<std::string> bytes = read();

  std::unique_lock lock(s.mu);
  s.reading.erase(key);
  s.readDone.notify_all();
  s.live -= reserved;
  if (!bytes) return bytes.error();
  const std::size_t size = bytes.value().size();
  if (size > reserved) return Error("busy");
  s.live += size;
  // The bytes count as alive until the last holder (a sending request or the kept list) lets
  // go of them; the deleter holds the state weakly, so it may outlive the cache.
  std::weak_ptr<State> owner = state_;
  Bytes shared(new std::string(std::move(bytes).value()), [owner, size](const std::string* p) {
    delete p;
    if (auto state = owner.lock()) {
      std::lock_guard guard(state->mu);
      state->live -= size;
    }
  });
  if (size <= s.keptLimit) {
    s.kept.emplace_front(key, shared);
    s.keptSize += size;
    while (s.keptSize > s.keptLimit) {
      s.keptSize -= s.kept.back().second->size();
      released.push_back(std::move(s.kept.back().second));
      s.kept.pop_back();
    }
  }
  lock.unlock();
  return shared;
}

}  // namespace lumaro
