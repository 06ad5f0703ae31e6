// The thread that takes a worker's signals: stop requests (SIGTERM, SIGINT)
// and traceback requests (SIGUSR1) arrive here synchronously, through a
// signal descriptor, and are handed to the application's control. No signal
// handler runs for them, so nothing is done in a handler's context.
#ifndef QXA_APPS_QXA_SIGNAL_WATCHER_H
#define QXA_APPS_QXA_SIGNAL_WATCHER_H

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

class CAppControl;

class CSignalWatcher {
public:
    CSignalWatcher() = default;
    ~CSignalWatcher();
    CSignalWatcher(const CSignalWatcher&) = delete;
    CSignalWatcher& operator=(const CSignalWatcher&) = delete;

    // Blocks `signals` in the calling thread (call before any thread that
    // must not take them is started; those inherit the block) and starts the
    // thread. Each stop signal calls `onStop`; SIGUSR1 asks `control` for
    // the traceback. False when the descriptors or the thread cannot be made.
    bool Start(const std::vector<int>& signals, CAppControl& control, std::function<void(int)> onStop);
    // Ends the thread and waits for it.
    void Stop();

private:
    void Run();

    std::thread m_thread;
    int m_signalFd = -1;
    int m_quitFd = -1;
    CAppControl* m_control = nullptr;
    std::function<void(int)> m_onStop;
};

#endif
