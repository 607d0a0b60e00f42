/* The word-processor plug-in's interface: a plain C surface so that the program can load it at run
 * time and carry on without it. The plug-in speaks UNO to an office process that the program has
 * started itself (listening on a private pipe); it never starts or ends processes on its own.
 *
 * Every call that can fail returns 0 on success and fills *error otherwise. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define VLO_API_VERSION 2
#define VLO_PLUGIN_BASENAME "vellumate-lo-automation"

typedef struct VloError {
    long code;
    char message[1024];
} VloError;

typedef struct VloSession VloSession;

/* The version of this interface the plug-in was built with. */
int vlo_api_version(void);

/* Connects to the office listening on the named pipe. Returns NULL (and fills *error) while it
 * does not answer yet; the caller retries. */
VloSession* vlo_connect(const char* pipeName, VloError* error);

/* Loads the document (a file: URL), hidden, read-only when readOnly is non-zero. */
int vlo_open(VloSession* session, const char* url, int readOnly, VloError* error);

/* Prints the open document to its printer (the default printer), waiting until the job has
 * been handed over to the print system. */
int vlo_print(VloSession* session, VloError* error);

/* Closes the open document; stores it first when saveChanges is non-zero. */
int vlo_close(VloSession* session, int saveChanges, VloError* error);

/* Asks the office to end. The connection is gone afterwards. */
int vlo_terminate(VloSession* session, VloError* error);

/* Releases the connection (does not end the office). */
void vlo_release(VloSession* session);

/* Loads the document at inputUrl (a file: URL) hidden and read-only, with macros and links to
 * outside content left alone, writes it as a PDF to outputUrl through the office's own PDF export
 * and closes it again. Independent of vlo_open: the session's open document is not touched.
 * Resolve it separately; a plug-in without it cannot export. */
int vlo_export_pdf(VloSession* session, const char* inputUrl, const char* outputUrl,
                   VloError* error);

/* What one export is asked to do. The caller sets structSize to sizeof(VloExportRequest) as it
 * knows it; later versions add fields at the end only, and a plug-in takes fields beyond a
 * caller's structSize as absent. */
typedef struct VloExportRequest {
    unsigned long structSize;
    const char* inputUrl;  /* the document, a file: URL */
    const char* outputUrl; /* the PDF to write, a file: URL */
    /* Also the document's text, as UTF-8 plain text, to this file: URL; NULL: none. */
    const char* textUrl;
} VloExportRequest;

/* What the office made of the document. The caller sets structSize as above; the plug-in fills
 * only the fields that lie within it (so fields can be added at the end without another
 * interface version). */
typedef struct VloExportResult {
    unsigned long structSize;
    /* The import filter the office chose to read the document with ("MS Word 2007 XML",
     * "writer8", "Text", ...); empty when it did not say. */
    char filterName[256];
    /* The document's pages as the office laid them out for the export; -1 when unknown. */
    long pageCount;
} VloExportResult;

/* vlo_export_pdf with a request and a result (result may be NULL). */
int vlo_export(VloSession* session, const VloExportRequest* request, VloExportResult* result,
               VloError* error);

#ifdef __cplusplus
}
#endif
