#include "ui/engine_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/window.h"

namespace qp::ui {
namespace {

struct EngineInQt {
  QSocketNotifier* notifier = nullptr;
  QTimer* timer = nullptr;
  QObject* anchor = nullptr;  // owns the notifier and timer, disconnects with them
  // Qt events are being processed from inside pump_messages(): the engine is busy below us.
  bool in_pump_hook = false;
  bool quit_seen = false;
};

EngineInQt* engine = nullptr;

// When the engine wants to be looked at next: now when work waits, at its next timer, or never.
void rearm() {
  if (!engine) return;
  int ms = next_timeout_ms();
  if (ms < 0) engine->timer->stop();
  else engine->timer->start(ms);
}

void serve() {
  if (!engine || engine->in_pump_hook) return;
  if (!pump_messages()) {
    // The quit message: it stays pending for whoever owns it; Qt's loops end with its code.
    engine->quit_seen = true;
    QCoreApplication::exit(quit_code());
    return;
  }
  rearm();
}

void pump_hook() {
  if (!engine || engine->in_pump_hook) return;
  engine->in_pump_hook = true;
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::ExcludeSocketNotifiers);
  engine->in_pump_hook = false;
}

}  // namespace

void attach_engine_to_qt() {
  if (engine || !QCoreApplication::instance()) return;
  engine = new EngineInQt;
  engine->anchor = new QObject;
  engine->notifier = new QSocketNotifier(loop_descriptor(), QSocketNotifier::Read, engine->anchor);
  QObject::connect(engine->notifier, &QSocketNotifier::activated, engine->anchor, [] { serve(); });
  engine->timer = new QTimer(engine->anchor);
  engine->timer->setSingleShot(true);
  engine->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(engine->timer, &QTimer::timeout, engine->anchor, [] { serve(); });
  // Before Qt sleeps: whatever a Qt handler did to the engine's timers or queue is seen here.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, engine->anchor, [] {
      if (!engine || engine->in_pump_hook) return;
      rearm();
      loop_going_idle();
    });
  }
  set_pump_hook(pump_hook);
  rearm();
}

void detach_engine_from_qt() {
  if (!engine) return;
  set_pump_hook(nullptr);
  delete engine->anchor;
  delete engine;
  engine = nullptr;
}

int run_qt_main_loop() {
  attach_engine_to_qt();
  engine->quit_seen = false;
  rearm();
  int code = QCoreApplication::exec();
  return engine && engine->quit_seen ? quit_code() : code;
}

ModalScope::ModalScope() : saved_(engine && engine->in_pump_hook) {
  if (engine) engine->in_pump_hook = false;
}

ModalScope::~ModalScope() {
  if (engine) engine->in_pump_hook = saved_;
}

}  // namespace qp::ui
