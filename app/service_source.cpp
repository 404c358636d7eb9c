// The requests' source over the program's Service.
#include "app/service_source.hpp"

#include "app/service.hpp"
#include "library/library.hpp"

namespace lumaro {

namespace {

class ServiceSource final : public RequestSource {
 public:
  explicit ServiceSource(Service& svc) : svc_(svc) {}

  // The name the setup page shows, read without building the status: a greeting must not wait
  // for the start-at-log-on state.
  std::string serverName() override { return svc_.serverName(); }
  LibraryStats stats() override { return svc_.library().Stats(); }
  LibrarySnapshot snapshot() override { return svc_.library().Snapshot(); }
  Result<std::string> songPath(const std::string& id) override {
    auto found = svc_.library().Lookup(id);
    if (!found) return found.error();
    return std::move(found).value().path;
  }
  Result<PictureLocation> findArtwork(const std::string& id) override {
    return svc_.library().FindArtwork(id);
  }
  Result<PictureLocation> findArtistImage(const std::string& name) override {
    return svc_.library().FindArtistImage(name);
  }
  Result<std::string> readPicture(const PictureLocation& picture) override {
    return svc_.library().ReadPicture(picture);
  }

 private:
  Service& svc_;
};

}  // namespace

std::shared_ptr<RequestSource> serviceSource(Service& svc) {
  return std::make_shared<ServiceSource>(svc);
}

}  // namespace lumaro
