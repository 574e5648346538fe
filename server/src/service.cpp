#include "server/src/service.hpp"

#include "kernel/src/log.hpp"

#include <string>
#include <utility>

namespace server::service {

namespace {
constexpr std::string_view kTarget = "server::service";
}  // namespace

SenderSlot SENDER;

void SenderSlot::replace(Outgoing tx) {
  std::optional<Outgoing> old;  // dropped after the lock is released
  std::lock_guard lock(mutex);
  old = std::exchange(sender, std::move(tx));
}

std::optional<Outgoing> SenderSlot::copy() {
  std::lock_guard lock(mutex);
  return sender;
}

bool can_notify() {
  std::lock_guard lock(SENDER.mutex);
  return SENDER.sender.has_value();
}

void notify(std::string_view token, std::uint32_t platform, kernel::service::NotificationKind kind) {
  auto tx = SENDER.copy();
  if (!tx) {
    kernel::log::warn(kTarget,
                      "upozornění: není kudy — Služba není nakonfigurovaná nebo se ještě nepřihlásil");
    return;
  }
  kernel::service::Message::Notify message{
      std::string(token),
      platform == 2 ? kernel::service::Platform::Android : kernel::service::Platform::Ios, kind};
  if (!tx->send(kernel::service::Message{std::move(message)}).ok()) {
    kernel::log::warn(kTarget, "notifications: signalizace ke Službě neběží, žádost zahozena");
    return;
  }
  kernel::log::info(kTarget, "notifications: žádost předána Službě");
}

}  // namespace server::service
