/*
 * Queues work for the application's thread, so post() never runs it inline, even when called
 * there.
 */
#include "agent/menubar/tray/QtMenuBarExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kestrova {

void QtMenuBarExecutor::post(Work work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

}  // namespace kestrova
