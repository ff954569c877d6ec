#include "local_publisher.hpp"

namespace qel::publish {

std::expected<std::unique_ptr<LocalPublisher>, PublishError> LocalPublisher::start(PublishOptions options,
                                                                                  PublisherHooks hooks) {
  auto publisher = Publisher::create(std::move(options), std::move(hooks));
  if (!publisher) return std::unexpected(publisher.error());
  std::unique_ptr<LocalPublisher> local(new LocalPublisher());
  local->publisher_ = std::move(*publisher);
  LocalPublisher* raw = local.get();
  local->thread_ = std::thread([raw] { raw->result_ = raw->publisher_->run(); });
  return local;
}

LocalPublisher::~LocalPublisher() { (void)stop(); }

std::expected<void, PublishError> LocalPublisher::wait() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

std::expected<void, PublishError> LocalPublisher::stop() {
  if (publisher_) publisher_->stop();
  return wait();
}

}  // namespace qel::publish
