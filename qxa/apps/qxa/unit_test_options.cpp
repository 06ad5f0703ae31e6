/*
 * Splits the "--unittest" value at its first " --" into the script spec and the runner's options.
 * It then walks the options as blank-separated words. "--no-init" is recorded. The four options
 * that take a value must have a word after them, and that word is skipped. The first unknown or
 * incomplete option ends the walk and sets `problem`.
 */
#include "unit_test_options.h"

#include <wx/tokenzr.h>

UnitTestRequest ParseUnitTestValue(const wxString& value)
{
    UnitTestRequest request;
    size_t start = value.find(" --");
    request.spec = value.substr(0, start);
    // With no options, the whole value is the spec and is left untrimmed.
    if (start == wxString::npos)
        return request;
    // Blanks before the options are not part of the scripts' name.
    request.spec.Trim(true);
    // start + 1 keeps the leading "--". Runs of blanks give no empty words.
    wxStringTokenizer words(value.substr(start + 1), " \t", wxTOKEN_STRTOK);
    while (words.HasMoreTokens()) {
        wxString word = words.GetNextToken();
        if (word == "--no-init") {
            request.withoutApp = true;
        } else if (word == "--pattern" || word == "--exclude" || word == "--junit" || word == "--tap") {
            if (!words.HasMoreTokens()) {
                request.problem = std::string(word.utf8_str()) + " needs a value";
                return request;
            }
            // The value is not checked here; only the runner uses it.
            words.GetNextToken();
        } else {
            request.problem = "unknown test runner option '" + std::string(word.utf8_str()) +
                              "' (known: --pattern, --exclude, --junit, --tap, --no-init)";
            return request;
        }
    }
    return request;
}
