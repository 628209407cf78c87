#include "shell/l10n/QtTranslatorAdapter.h"

#include <mutex>
#include <set>

#include <QCoreApplication>

#include "base/thread/HandOff.h"
#include "shell/l10n/Language.h"

namespace vyx::services::qtUtils {

namespace {

std::mutex gAdaptersMutex;
std::set<QtTranslatorAdapter*> gAdapters;

// Qt's lock over its translators orders an installation before every translation through the
// adapter, on any thread, out of the thread checker's sight. Its own key: translations do not
// order each other.
const void* installKey(const QtTranslatorAdapter* adapter) {
    return static_cast<const char*>(static_cast<const void*>(adapter)) + sizeof(void*);
}

void install(QtTranslatorAdapter* adapter) {
    Vey::Thread::HandOver(installKey(adapter));
    QCoreApplication::installTranslator(adapter);
}

void installPendingAdapters() {
    QtTranslatorAdapter::installIntoApplication();
}

} // namespace

QtTranslatorAdapter::QtTranslatorAdapter(const std::unique_ptr<apps::Language>& language)
    : QTranslator(nullptr), mLanguage(language) {
    static std::once_flag registered;
    {
        std::lock_guard<std::mutex> lock(gAdaptersMutex);
        gAdapters.insert(this);
    }
    // From now on every new application object installs the live adapters; registering calls it
    // at once when an application object exists already.
    bool firstRegistration = false;
    std::call_once(registered, [&] {
        firstRegistration = true;
        qAddPreRoutine(installPendingAdapters);
    });
    if (!firstRegistration && QCoreApplication::instance() != nullptr) {
        install(this);
    }
}

QtTranslatorAdapter::~QtTranslatorAdapter() {
    {
        std::lock_guard<std::mutex> lock(gAdaptersMutex);
        gAdapters.erase(this);
    }
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::removeTranslator(this);
    }
    // Qt's lock lets no translation run past the removal, out of the thread checker's sight.
    Vey::Thread::TakeOver(this);
}

void QtTranslatorAdapter::installIntoApplication() {
    if (QCoreApplication::instance() == nullptr) {
        return;
    }
    std::set<QtTranslatorAdapter*> adapters;
    {
        std::lock_guard<std::mutex> lock(gAdaptersMutex);
        adapters = gAdapters;
    }
    for (QtTranslatorAdapter* adapter : adapters) {
        install(adapter);
    }
}

QString QtTranslatorAdapter::translate(const char*, const char* sourceText, const char*, int) const {
    Vey::Thread::TakeOver(installKey(this));
    const apps::Language* language = mLanguage.get();
    if (language == nullptr || sourceText == nullptr) {
        Vey::Thread::HandOver(this);
        return QString();
    }
    QString text = QString::fromStdString(language->translate(sourceText));
    Vey::Thread::HandOver(this);
    return text;
}

} // namespace vyx::services::qtUtils
