#include "orvo_leave_back_support/shell/desktop_notification.h"

#ifdef ORVO_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#endif

namespace orvo {

bool send_desktop_notification(const std::string& app_name, const std::string& title, const std::string& text) {
#ifdef ORVO_HAVE_QTDBUS
  static const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(SERVICE).value()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(SERVICE, "/org/freedesktop/Notifications", SERVICE, QStringLiteral("Notify"));
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  call << QString::fromStdString(app_name) << quint32(0) << QString() << QString::fromStdString(title)
       << QString::fromStdString(text) << QStringList() << QVariantMap() << qint32(-1);
  return bus.send(call);
#else
  (void)app_name;
  (void)title;
  (void)text;
  return false;
#endif
}

}  // namespace orvo
