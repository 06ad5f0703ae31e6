#include "qxa.h"
#include "arguments.h"

#include <cstdio>
#include <vector>

wxIMPLEMENT_APP_NO_MAIN(CAgentApp);

namespace {

// The framework ends a refused start with 255; some refusals say otherwise.
int _status(int framework)
{
    const int refused = CAgentApp::InitRefusalStatus();
    return refused != 0 ? refused : framework;
}

}  // namespace

int main(int argc, char** argv)
{
    CAgentApp::KeepRawArguments(argc, argv);
    if (!UseUtf8UnderPlainLocale())
        return _status(wxEntry(argc, argv));

    int bad = FirstArgumentNotUtf8(argc, argv);
    if (bad >= 0) {
        fprintf(stderr, "Argument %d is not valid UTF-8; refusing to guess its characters\n", bad);
        return 2;
    }
    // The framework would decode them by its own idea of the system's
    // encoding, which under the C locale is Latin-1.
    std::vector<wxString> words = DecodeUtf8Arguments(argc, argv);
    std::vector<std::vector<wchar_t>> storage;
    std::vector<wchar_t*> wideArgv;
    storage.reserve(words.size());
    for (const wxString& word : words) {
        storage.emplace_back(word.wc_str(), word.wc_str() + word.length() + 1);
        wideArgv.push_back(storage.back().data());
    }
    wideArgv.push_back(nullptr);
    return _status(wxEntry(argc, wideArgv.data()));
}
