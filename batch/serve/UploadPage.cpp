/*
 * Serves the service's upload page as one HTML string, with its style and script inline. The
 * script sends each chosen file in turn as the body of a POST to /convert. The file name and any
 * non-default image options go in the query, and the token, when given, goes in a Bearer
 * Authorization header. Each file gets a list item whose data-status goes from busy either to
 * done, with a download link, page count and byte size, or to failed, with the reason.
 */
#include "batch/serve/UploadPage.h"

namespace vellumate::batch {

// The string is built once, on the first call, and the returned reference stays valid for the
// whole program.
const std::string& UploadPageHtml() {
    // Options equal to the page's defaults are left out of the query, meaning an empty choice or a
    // resolution of 300. The download name drops only the last extension, so "report.v2.docx"
    // becomes "report.v2.tiff", while a name without a dot just gains ".tiff". A failed answer
    // shows the reason field of its JSON body, or the status text when the body does not parse.
    static const std::string page = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vellumate: documents to TIFF</title>
<style>
body { font-family: sans-serif; max-width: 44em; margin: 2em auto; padding: 0 1em; }
fieldset { margin: 1em 0; }
label { margin-right: 1em; }
#results li { margin: .3em 0; }
.failed { color: #a00; }
</style>
</head>
<body>
<h1>Documents to TIFF</h1>
<form id="form">
<p><input type="file" id="files" multiple
  accept=".rtf,.doc,.docx,.odt,.fodt,.txt,.html,.htm"></p>
<fieldset><legend>Image</legend>
<label>Colour <select id="mode">
  <option value="">automatic</option><option value="color">colour</option>
  <option value="gray">grey</option><option value="bw">black and white</option></select></label>
<label>Resolution <input id="dpi" type="number" min="50" max="1200" value="300"> dpi</label>
<label>Compression <select id="compress">
  <option value="">default</option><option value="lzw">LZW</option>
  <option value="deflate">Deflate</option><option value="none">none</option>
  <option value="g4">G4 (black and white)</option></select></label>
</fieldset>
<p><label>Token (when the service asks for one) <input id="token" type="password"
  autocomplete="off"></label></p>
<p><button type="submit" id="convert">Convert</button></p>
</form>
<ol id="results"></ol>
<script>
"use strict";
const form = document.getElementById("form");
form.addEventListener("submit", async (event) => {
  event.preventDefault();
  const files = Array.from(document.getElementById("files").files);
  const results = document.getElementById("results");
  for (const file of files) {
    const item = document.createElement("li");
    item.textContent = file.name + ": converting\u2026";
    item.dataset.status = "busy";
    results.appendChild(item);
    const query = new URLSearchParams({name: file.name});
    for (const id of ["mode", "dpi", "compress"]) {
      const value = document.getElementById(id).value;
      if (value !== "" && !(id === "dpi" && value === "300")) query.set(id, value);
    }
    const headers = {};
    const token = document.getElementById("token").value;
    if (token) headers["Authorization"] = "Bearer " + token;
    try {
      const answer = await fetch("/convert?" + query.toString(),
                                 {method: "POST", body: file, headers: headers});
      if (answer.ok) {
        const blob = await answer.blob();
        const link = document.createElement("a");
        link.href = URL.createObjectURL(blob);
        link.download = file.name.replace(/\.[^.]*$/, "") + ".tiff";
        link.textContent = link.download;
        item.textContent = "";
        item.appendChild(link);
        item.appendChild(document.createTextNode(
            " (" + answer.headers.get("X-Page-Count") + " pages, " + blob.size + " bytes)"));
        item.dataset.status = "done";
        item.dataset.pages = answer.headers.get("X-Page-Count");
        item.dataset.bytes = blob.size;
      } else {
        let reason = answer.statusText;
        try { reason = (await answer.json()).reason; } catch (e) {}
        item.textContent = file.name + ": " + answer.status + " " + reason;
        item.className = "failed";
        item.dataset.status = "failed";
      }
    } catch (error) {
      item.textContent = file.name + ": " + error;
      item.className = "failed";
      item.dataset.status = "failed";
    }
  }
});
</script>
</body>
</html>
)html";
    return page;
}

}  // namespace vellumate::batch
