#pragma once

// Every failure the converter reports, each with a short code that stays the same from release to
// release, beside the reason a person reads (which may change its wording and names the file,
// the error number, the limit). The report's lines, the service's JSON errors and the merge of
// the tasks' reports carry these codes; scripts test them instead of the reasons' words. The
// manual lists them with their meaning: a code is never renamed or given another meaning.

#include <QString>

namespace vellumate::batch::errors {

// The input as the converter finds it.
inline constexpr char kNotFound[] = "not-found";
inline constexpr char kUnreadable[] = "unreadable";
inline constexpr char kNotAFile[] = "not-a-file";
inline constexpr char kLinkRefused[] = "link-refused";
inline constexpr char kEmpty[] = "empty";
inline constexpr char kWrongKind[] = "wrong-kind";
// Its output.
inline constexpr char kOutputExists[] = "output-exists";
inline constexpr char kOutputIsFolder[] = "output-is-folder";
inline constexpr char kOutputIsInput[] = "output-is-input";
inline constexpr char kOutputOutside[] = "output-outside";
inline constexpr char kOutputFolder[] = "output-folder";
inline constexpr char kOutputClash[] = "output-clash";
inline constexpr char kConvertedBefore[] = "converted-before";
inline constexpr char kPageInName[] = "page-in-name";
// The run's tools.
inline constexpr char kToolsUnavailable[] = "tools-unavailable";
inline constexpr char kNoTempFolder[] = "no-temp-folder";
// The office program.
inline constexpr char kOfficeStartFailed[] = "office-start-failed";
inline constexpr char kOfficeCopyFailed[] = "office-copy-failed";
inline constexpr char kOfficeCannotOpen[] = "office-cannot-open";
inline constexpr char kOfficeCrashed[] = "office-crashed";
inline constexpr char kOfficeOutOfMemory[] = "office-out-of-memory";
inline constexpr char kOfficeNoPdf[] = "office-no-pdf";
inline constexpr char kTimeout[] = "timeout";
// The rasteriser and the TIFF.
inline constexpr char kPageCountMismatch[] = "page-count-mismatch";
inline constexpr char kPageOutOfRange[] = "page-out-of-range";
inline constexpr char kRasteriserFailed[] = "rasteriser-failed";
inline constexpr char kTiffCheckFailed[] = "tiff-check-failed";
inline constexpr char kMissingGlyphs[] = "missing-glyphs";
inline constexpr char kGlyphsUnchecked[] = "glyphs-unchecked";
inline constexpr char kDiskFull[] = "disk-full";
inline constexpr char kWriteFailed[] = "write-failed";
// Set on a document a stop interrupted, which is neither converted nor failed: never reported.
inline constexpr char kStopped[] = "stopped";
// The merge of a cluster's reports: a listed document no task reported converted or failed.
inline constexpr char kMissing[] = "missing";
// The service's requests.
inline constexpr char kBadOption[] = "bad-option";
inline constexpr char kBadRequest[] = "bad-request";
inline constexpr char kTooLarge[] = "too-large";
inline constexpr char kUnknownKind[] = "unknown-kind";
inline constexpr char kUnauthorised[] = "unauthorised";
inline constexpr char kQueueFull[] = "queue-full";
inline constexpr char kStopping[] = "stopping";
inline constexpr char kInternal[] = "internal";

// A code and what it means, for the manual's list and its test.
struct ErrorCodeMeaning {
    const char* code;
    const char* meaning;
};

inline constexpr ErrorCodeMeaning kErrorCodes[] = {
    {kNotFound, "the input does not exist"},
    {kUnreadable, "the input cannot be read"},
    {kNotAFile, "the input is a folder or not a regular file"},
    {kLinkRefused, "a watched folder's input is a link (not followed)"},
    {kEmpty, "the input is empty"},
    {kWrongKind, "the input is not the kind of document its extension claims"},
    {kOutputExists, "the output exists (without --overwrite)"},
    {kOutputIsFolder, "the output's name is a folder"},
    {kOutputIsInput, "the output would replace the input"},
    {kOutputOutside, "the output's name would leave the output folder"},
    {kOutputFolder, "the output's folders cannot be made or lead through a link"},
    {kOutputClash, "two inputs would write one output"},
    {kConvertedBefore, "a watched document converted before"},
    {kPageInName, "its name holds {page}, which --split-pages uses for page numbers"},
    {kToolsUnavailable, "the office program or its plug-in is missing or unusable"},
    {kNoTempFolder, "no temporary folder could be made"},
    {kOfficeStartFailed, "the office program could not be started"},
    {kOfficeCopyFailed, "the office's private copy could not be made"},
    {kOfficeCannotOpen, "the office program could not open or export it"},
    {kOfficeCrashed, "the office program ended while converting it"},
    {kOfficeOutOfMemory, "the office program ran out of memory"},
    {kOfficeNoPdf, "the office program wrote no PDF"},
    {kTimeout, "it took longer than --timeout"},
    {kPageCountMismatch, "the TIFF's, the PDF's and the office's page counts differ"},
    {kPageOutOfRange, "--pages asks for a page the document does not have"},
    {kRasteriserFailed, "the rasteriser could not render it"},
    {kTiffCheckFailed, "the TIFF written did not read back as asked"},
    {kMissingGlyphs, "characters no installed font can draw (--strict)"},
    {kGlyphsUnchecked, "its characters could not be checked (--strict)"},
    {kDiskFull, "no space left for the output"},
    {kWriteFailed, "the output could not be written or put in place"},
    {kMissing, "merged reports: no task reported the document"},
    {kBadOption, "service: an image option is unknown or out of range"},
    {kBadRequest, "service: the request is malformed"},
    {kTooLarge, "service: the document is larger than --max-bytes"},
    {kUnknownKind, "service: neither name nor media type says a kind converted"},
    {kUnauthorised, "service: the token is missing or wrong"},
    {kQueueFull, "service: the queue is full (retry later)"},
    {kStopping, "service: the service is stopping"},
    {kInternal, "service: an error of the service itself"},
};

}  // namespace vellumate::batch::errors
