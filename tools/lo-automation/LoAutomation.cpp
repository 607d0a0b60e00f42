// UNO side of the word-processor plug-in: connects to an office started by the program, loads a
// document hidden, prints it, closes it and ends the office.
#include "LoAutomation.h"

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/bridge/XUnoUrlResolver.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <com/sun/star/uno/Exception.hpp>
#include <com/sun/star/uno/RuntimeException.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/view/XPrintable.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <rtl/ustring.hxx>
#include <string>

using namespace com::sun::star;
using com::sun::star::uno::Reference;
using com::sun::star::uno::Sequence;
using com::sun::star::uno::UNO_QUERY;
using com::sun::star::uno::UNO_QUERY_THROW;

struct VloSession {
    Reference<uno::XComponentContext> remote;
    Reference<frame::XDesktop2> desktop;
    Reference<lang::XComponent> document;
};

namespace {

constexpr long kAutomationError = 440;  // the classic "automation error" number

void Fill(VloError* error, long code, const std::string& message) {
    if (!error) return;
    error->code = code;
    std::snprintf(error->message, sizeof error->message, "%s", message.c_str());
}

std::string Utf8(const rtl::OUString& text) {
    return rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8).getStr();
}

rtl::OUString FromUtf8(const char* text) {
    return rtl::OUString(text, std::strlen(text), RTL_TEXTENCODING_UTF8);
}

beans::PropertyValue Property(const char* name, const uno::Any& value) {
    beans::PropertyValue property;
    property.Name = rtl::OUString::createFromAscii(name);
    property.Value = value;
    return property;
}

// The local UNO environment is made once per process; every connection reuses it.
Reference<uno::XComponentContext> LocalContext() {
    static std::once_flag once;
    static Reference<uno::XComponentContext> context;
    static std::string failure;
    std::call_once(once, [] {
        // Without this, bootstrapping outside the office's own folder cannot find its types.
        setenv("URE_BOOTSTRAP", "vnd.sun.star.pathname:" VLO_OFFICE_PROGRAM_DIR "/fundamentalrc",
               0);
        try {
            context = cppu::defaultBootstrap_InitialComponentContext();
        } catch (const uno::Exception& e) {
            failure = Utf8(e.Message);
        }
    });
    if (!context.is()) {
        throw uno::RuntimeException("cannot start the local UNO environment: " +
                                    FromUtf8(failure.c_str()));
    }
    return context;
}

// Runs one call, turning every exception into an error report.
template <typename F>
int Guarded(VloError* error, const char* what, F&& call) {
    try {
        call();
        return 0;
    } catch (const uno::Exception& e) {
        Fill(error, kAutomationError, std::string(what) + ": " + Utf8(e.Message));
    } catch (const std::exception& e) {
        Fill(error, kAutomationError, std::string(what) + ": " + e.what());
    } catch (...) {
        Fill(error, kAutomationError, std::string(what) + ": unknown failure");
    }
    return -1;
}

// The PDF export filter that belongs to the kind of document the office made of the file.
rtl::OUString PdfFilterFor(const Reference<lang::XComponent>& document) {
    Reference<lang::XServiceInfo> info(document, UNO_QUERY);
    if (info.is()) {
        // Web documents first: they are text documents too, but need their own filter.
        if (info->supportsService("com.sun.star.text.WebDocument")) return "writer_web_pdf_Export";
        if (info->supportsService("com.sun.star.text.TextDocument")) return "writer_pdf_Export";
        if (info->supportsService("com.sun.star.sheet.SpreadsheetDocument"))
            return "calc_pdf_Export";
        if (info->supportsService("com.sun.star.presentation.PresentationDocument"))
            return "impress_pdf_Export";
        if (info->supportsService("com.sun.star.drawing.DrawingDocument")) return "draw_pdf_Export";
    }
    return "writer_pdf_Export";
}

// True when the caller's result holds the field (it may know an older, shorter struct).
#define VLO_RESULT_HAS(result, field) \
    ((result) && (result)->structSize >= offsetof(VloExportResult, field) + sizeof((result)->field))

// The import filter the office read the document with, as its model's load arguments say.
void TellFilter(const Reference<lang::XComponent>& document, VloExportResult* result) {
    if (!VLO_RESULT_HAS(result, filterName)) return;
    result->filterName[0] = '\0';
    Reference<frame::XModel> model(document, UNO_QUERY);
    if (!model.is()) return;
    const Sequence<beans::PropertyValue> arguments = model->getArgs();
    for (const beans::PropertyValue& argument : arguments) {
        rtl::OUString name;
        if (argument.Name == "FilterName" && (argument.Value >>= name)) {
            std::snprintf(result->filterName, sizeof result->filterName, "%s", Utf8(name).c_str());
        }
    }
}

// The pages of the laid-out document, as its view counts them (after the export laid it out).
void TellPageCount(const Reference<lang::XComponent>& document, VloExportResult* result) {
    if (!VLO_RESULT_HAS(result, pageCount)) return;
    result->pageCount = -1;
    try {
        Reference<frame::XModel> model(document, UNO_QUERY);
        if (!model.is()) return;
        Reference<beans::XPropertySet> view(model->getCurrentController(), UNO_QUERY);
        sal_Int32 pages = 0;
        if (view.is() && (view->getPropertyValue("PageCount") >>= pages)) result->pageCount = pages;
    } catch (const uno::Exception&) {
        // Not a text document's view: the count stays unknown.
    }
}

void CloseQuietly(const Reference<lang::XComponent>& document) {
    try {
        Reference<util::XCloseable> closeable(document, UNO_QUERY);
        if (closeable.is()) {
            closeable->close(true);
        } else {
            document->dispose();
        }
    } catch (...) {
        // Closing after a failed export: the failure already reported is the one that matters.
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int vlo_api_version(void) { return VLO_API_VERSION; }

__attribute__((visibility("default"))) VloSession* vlo_connect(const char* pipeName,
                                                               VloError* error) {
    VloSession* result = nullptr;
    Guarded(error, "Cannot connect to the word processor", [&] {
        Reference<uno::XComponentContext> local = LocalContext();
        Reference<bridge::XUnoUrlResolver> resolver = bridge::UnoUrlResolver::create(local);
        const rtl::OUString url =
            "uno:pipe,name=" + FromUtf8(pipeName) + ";urp;StarOffice.ComponentContext";
        Reference<uno::XComponentContext> remote(resolver->resolve(url), UNO_QUERY_THROW);
        auto session = new VloSession;
        session->remote = remote;
        try {
            session->desktop = frame::Desktop::create(remote);
        } catch (...) {
            delete session;
            throw;
        }
        result = session;
    });
    return result;
}

__attribute__((visibility("default"))) int vlo_open(VloSession* session, const char* url,
                                                    int readOnly, VloError* error) {
    return Guarded(error, "Cannot open the document", [&] {
        if (!session) throw uno::RuntimeException("no word processor");
        Sequence<beans::PropertyValue> properties(2);
        properties.getArray()[0] = Property("ReadOnly", uno::Any(readOnly != 0));
        properties.getArray()[1] = Property("Hidden", uno::Any(true));
        Reference<frame::XComponentLoader> loader(session->desktop, UNO_QUERY_THROW);
        Reference<lang::XComponent> document =
            loader->loadComponentFromURL(FromUtf8(url), "_blank", 0, properties);
        if (!document.is()) throw uno::RuntimeException("the word processor could not load it");
        session->document = document;
    });
}

__attribute__((visibility("default"))) int vlo_print(VloSession* session, VloError* error) {
    return Guarded(error, "Cannot print the document", [&] {
        if (!session || !session->document.is()) throw uno::RuntimeException("no open document");
        Reference<view::XPrintable> printable(session->document, UNO_QUERY_THROW);
        // Wait: return once the job is handed to the print system, not before.
        Sequence<beans::PropertyValue> options(1);
        options.getArray()[0] = Property("Wait", uno::Any(true));
        printable->print(options);
    });
}

__attribute__((visibility("default"))) int vlo_close(VloSession* session, int saveChanges,
                                                     VloError* error) {
    return Guarded(error, "Cannot close the document", [&] {
        if (!session || !session->document.is()) throw uno::RuntimeException("no open document");
        Reference<lang::XComponent> document = session->document;
        session->document.clear();
        if (saveChanges) {
            Reference<frame::XStorable> storable(document, UNO_QUERY_THROW);
            storable->store();
        }
        Reference<util::XCloseable> closeable(document, UNO_QUERY);
        if (closeable.is()) {
            closeable->close(true);
        } else {
            document->dispose();
        }
    });
}

__attribute__((visibility("default"))) int vlo_terminate(VloSession* session, VloError* error) {
    return Guarded(error, "Cannot end the word processor", [&] {
        if (!session || !session->desktop.is()) throw uno::RuntimeException("no word processor");
        Reference<frame::XDesktop2> desktop = session->desktop;
        session->desktop.clear();
        session->document.clear();
        bool ended = true;
        try {
            ended = desktop->terminate();
        } catch (const lang::DisposedException&) {
            // The office went away while answering: that is the end we asked for.
        }
        session->remote.clear();
        if (!ended) throw uno::RuntimeException("the word processor refused to end");
    });
}

__attribute__((visibility("default"))) void vlo_release(VloSession* session) {
    if (!session) return;
    try {
        delete session;
    } catch (...) {
        // A dead connection may complain while its references go; nothing is left to do.
    }
}

__attribute__((visibility("default"))) int vlo_export(VloSession* session,
                                                      const VloExportRequest* request,
                                                      VloExportResult* result, VloError* error) {
    const char* inputUrl = request && request->inputUrl ? request->inputUrl : "";
    const char* outputUrl = request && request->outputUrl ? request->outputUrl : "";
    if (VLO_RESULT_HAS(result, filterName)) result->filterName[0] = '\0';
    if (VLO_RESULT_HAS(result, pageCount)) result->pageCount = -1;
    return Guarded(error, "Cannot export the document", [&] {
        if (!session || !session->desktop.is()) throw uno::RuntimeException("no word processor");
        // Documents from outside: never run their macros, never fetch what they link to.
        Sequence<beans::PropertyValue> load(4);
        load.getArray()[0] = Property("ReadOnly", uno::Any(true));
        load.getArray()[1] = Property("Hidden", uno::Any(true));
        load.getArray()[2] = Property("MacroExecutionMode", uno::Any(sal_Int16(0)));
        load.getArray()[3] = Property("UpdateDocMode", uno::Any(sal_Int16(0)));
        Reference<frame::XComponentLoader> loader(session->desktop, UNO_QUERY_THROW);
        Reference<lang::XComponent> document =
            loader->loadComponentFromURL(FromUtf8(inputUrl), "_blank", 0, load);
        if (!document.is())
            throw uno::RuntimeException(
                "the office program could not open it (damaged, or a kind of file it does not "
                "read)");
        TellFilter(document, result);
        try {
            Reference<frame::XStorable> storable(document, UNO_QUERY_THROW);
            Sequence<beans::PropertyValue> store(1);
            store.getArray()[0] = Property("FilterName", uno::Any(PdfFilterFor(document)));
            storable->storeToURL(FromUtf8(outputUrl), store);
            TellPageCount(document, result);
            const bool hasText = request->structSize >=
                                 offsetof(VloExportRequest, textUrl) + sizeof request->textUrl;
            if (hasText && request->textUrl) {
                // The office's own plain-text export, UTF-8 with Windows line ends. The images
                // are what counts: a document whose text cannot be written is still exported
                // (its text file is then missing, and the caller writes an empty one).
                Reference<lang::XServiceInfo> info(document, UNO_QUERY);
                const bool web =
                    info.is() && info->supportsService("com.sun.star.text.WebDocument");
                Sequence<beans::PropertyValue> text(2);
                text.getArray()[0] = Property(
                    "FilterName",
                    uno::Any(FromUtf8(web ? "Text (encoded) (StarWriter/Web)" : "Text (encoded)")));
                text.getArray()[1] = Property("FilterOptions", uno::Any(FromUtf8("UTF8,CRLF,,")));
                try {
                    storable->storeToURL(FromUtf8(request->textUrl), text);
                } catch (const uno::Exception&) {
                }
            }
        } catch (...) {
            CloseQuietly(document);
            throw;
        }
        CloseQuietly(document);
    });
}

__attribute__((visibility("default"))) int vlo_export_pdf(VloSession* session, const char* inputUrl,
                                                          const char* outputUrl, VloError* error) {
    VloExportRequest request{sizeof(VloExportRequest), inputUrl, outputUrl, nullptr};
    return vlo_export(session, &request, nullptr, error);
}

}  // extern "C"
