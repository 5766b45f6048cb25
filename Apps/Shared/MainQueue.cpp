/*
 * Runs a queue on Qt's event loop: each wake-up posts a call that runs what is ready.
 */
#include "Shared/MainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace quorvane::shared {

std::shared_ptr<platform::LoopQueue> makeMainQueue() {
    // The callback exists before its queue, so it finds it through this holder, filled below. A
    // strong pointer would make a cycle.
    auto loop = std::make_shared<std::weak_ptr<platform::LoopQueue>>();
    auto main = platform::LoopQueue::make("main", [loop] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [loop] {
                if (auto queue = loop->lock()) queue->runReady();
            },
            Qt::QueuedConnection);
    });
    *loop = main;
    return main;
}

} // namespace quorvane::shared
