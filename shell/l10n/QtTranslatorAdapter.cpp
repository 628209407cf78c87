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
        QCoreApplication::installTranslator(this);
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
        QCoreApplication::installTranslator(adapter);
    }
}

QString QtTranslatorAdapter::translate(const char*, const char* sourceText, const char*, int) const {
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
