// A network job that answers one promise exactly once, within a deadline, and then deletes itself.
#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>

namespace ostrel {

// `Error` is the exception type its failures carry (constructed from a std::string).
template<typename T, typename Error>
class PromiseJob : public QObject {
public:
    PromiseJob()
    {
        _promise.start();
        _deadline.setSingleShot(true);
        QObject::connect(&_deadline, &QTimer::timeout, this, [this] { fail(_timeoutText); });
    }

    [[nodiscard]] QFuture<T> future() { return _promise.future(); }

protected:
    void startDeadline(std::chrono::milliseconds timeout, QString text)
    {
        _timeoutText = std::move(text);
        _deadline.start(timeout);
    }
    [[nodiscard]] bool finished() const { return _finished; }

    void succeed(T value)
    {
        finish([&] { _promise.addResult(std::move(value)); });
    }
    void fail(const QString &why)
    {
        finish([&] { _promise.setException(std::make_exception_ptr(Error(why.toStdString()))); });
    }

    // Stops the job's own network work before the answer is given.
    virtual void release() = 0;

private:
    template<typename F>
    void finish(F report)
    {
        if (_finished)
            return;
        _finished = true;
        _deadline.stop();
        release();
        report();
        _promise.finish();
        deleteLater();
    }

    QPromise<T> _promise;
    QTimer _deadline;
    QString _timeoutText;
    bool _finished = false;
};

} // namespace ostrel
