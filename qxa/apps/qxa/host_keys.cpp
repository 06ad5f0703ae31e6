// The configuration key table put to work: finding a key, judging a value,
// and saying what is wrong and what is allowed.
#include "host_keys.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace {

// Matching is case-sensitive. With one '*', the name must be strictly longer than the head plus
// the tail, so the star stands for non-empty text. For "*.Trace", "qxa.Trace" matches but ".Trace"
// does not.
bool _matches(const char* pattern, const std::string& name)
{
    const std::string p(pattern);
    const size_t star = p.find('*');
    if (star == std::string::npos)
        return p == name;
    const std::string head = p.substr(0, star);
    const std::string tail = p.substr(star + 1);
    return name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

std::string _lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Levenshtein distance kept in a single row. `diagonal` carries the previous row's value at j-1
// before it is overwritten. Example: "stoptimout" against "stoptimeout" gives 1.
size_t _edit_distance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string _trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Integer keys whose range spans at least the whole long range, such as DumpLevel and the
// sqlite.config* keys, are described as "a whole number" instead of by their bounds.
bool _full_range(const HostKey& key)
{
    return key.min <= LONG_MIN && key.max >= LONG_MAX;
}

}  // namespace

// The rows are tried in table order and the first match wins, so an exact row placed before a
// pattern takes precedence over it.
const HostKey* FindHostKey(const std::string& name)
{
    for (const HostKey& key : kHostKeys) {
        if (_matches(key.name, name))
            return &key;
    }
    return nullptr;
}

// No '+', no blanks, and neither "" nor "-" alone is accepted. The remaining digits are still
// checked after an overflow, so a long run of digits followed by "x" returns false rather than
// true with overflow.
bool ParseWholeNumber(const std::string& text, long long& value, bool& overflow)
{
    overflow = false;
    const bool negative = !text.empty() && text[0] == '-';
    size_t i = negative ? 1 : 0;
    if (i == text.size())
        return false;
    // Accumulated towards the negative side, which holds one more value.
    long long result = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        // This is the test that result*10 - digit would fall below LLONG_MIN. Accumulating
        // negatively lets "-9223372036854775808" parse exactly. The same digits without '-' reach
        // LLONG_MIN and are then flagged as overflow.
        if (!overflow && (result < (LLONG_MIN + digit) / 10))
            overflow = true;
        if (!overflow)
            result = result * 10 - digit;
    }
    if (!overflow && !negative && result == LLONG_MIN)
        overflow = true;
    value = overflow ? 0 : negative ? result : -result;
    return true;
}

// Text keys accept any value. Integer values are trimmed of spaces, tabs and CR before parsing,
// and an overflow counts as out of range.
KeyFault JudgeHostKey(const std::string& name, const std::string& value)
{
    const HostKey* key = FindHostKey(name);
    if (!key)
        return KeyFault::Unknown;
    if (key->kind == KeyKind::Text)
        return KeyFault::None;
    long long number = 0;
    bool overflow = false;
    if (!ParseWholeNumber(_trim(value), number, overflow))
        return KeyFault::NotANumber;
    if (overflow || number < key->min || number > key->max)
        return KeyFault::OutOfRange;
    return KeyFault::None;
}

// A value is used only when JudgeHostKey finds nothing wrong with it. Otherwise the default is
// parsed. Example: StopTimeout "0" is outside 1..86400, so the result is 30. A non-numeric default
// such as Trace's list fails to parse and gives 0.
long long HostKeyNumber(const std::string& name, const std::string* value)
{
    long long number = 0;
    bool overflow = false;
    if (value && JudgeHostKey(name, *value) == KeyFault::None && ParseWholeNumber(_trim(*value), number, overflow))
        return number;
    const HostKey* key = FindHostKey(name);
    if (key && key->defaultValue && ParseWholeNumber(key->defaultValue, number, overflow))
        return number;
    return 0;
}

// The comparison ignores case and skips pattern rows. A candidate must be fewer than 3 edits away
// and within a third of its own length, and on a tie the earlier row stays. "Trac" vs "Trace" has
// distance 1 and 3 <= 5, so it is suggested.
std::string SimilarHostKey(const std::string& name)
{
    const std::string lower = _lower(name);
    std::string best;
    size_t bestDistance = 3;
    for (const HostKey& key : kHostKeys) {
        const std::string candidate(key.name);
        if (candidate.find('*') != std::string::npos)
            continue;
        const size_t distance = _edit_distance(lower, _lower(candidate));
        if (distance < bestDistance && distance * 3 <= candidate.size()) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// Example: StopTimeout gives "1 to 86400 seconds (default 30)". An empty default such as "*.Trace"
// shows "(default empty)", and a nullptr default adds nothing.
std::string DescribeAllowed(const HostKey& key)
{
    std::string text;
    if (key.kind == KeyKind::Text)
        text = "any text";
    else if (_full_range(key))
        text = "a whole number";
    else
        text = std::to_string(key.min) + " to " + std::to_string(key.max);
    if (*key.unit)
        text += std::string(" ") + key.unit;
    if (key.defaultValue)
        text += std::string(" (default ") + (*key.defaultValue ? key.defaultValue : "empty") + ")";
    return text;
}

std::string FormatConfigProblem(const ConfigProblem& problem, bool withSeverity)
{
    std::string text = problem.file;
    if (problem.line > 0)
        text += ":" + std::to_string(problem.line);
    text += ": ";
    if (withSeverity)
        text += problem.error ? "error: " : "warning: ";
    return text + problem.text;
}

// An entry yields at most one problem. Unknown keys, and bad values of Warn keys, are warnings;
// only a bad value of a Refuse key is an error, which is what stops the start.
std::vector<ConfigProblem> JudgeConfigEntry(const std::string& file, int line, const std::string& name,
                                            const std::string& value)
{
    const KeyFault fault = JudgeHostKey(name, value);
    if (fault == KeyFault::None)
        return {};
    ConfigProblem problem;
    problem.file = file;
    problem.line = line;
    if (fault == KeyFault::Unknown) {
        problem.text = "unknown key '" + name + "' ignored";
        const std::string similar = SimilarHostKey(name);
        if (!similar.empty())
            problem.text += " (did you mean '" + similar + "'?)";
        return {problem};
    }
    // This lookup cannot return null here, because a fault other than Unknown means JudgeHostKey
    // already found the row.
    const HostKey& key = *FindHostKey(name);
    problem.text = name + " = '" + value + "' " +
                   (fault == KeyFault::NotANumber ? "is not a whole number" : "is out of range") + "; ";
    if (key.onBadValue == BadValue::Refuse) {
        problem.error = true;
        problem.text += "allowed: " + DescribeAllowed(key);
    } else if (key.defaultValue) {
        problem.text += std::string("the default ") + key.defaultValue + " applies";
    } else {
        problem.text += "ignored";
    }
    return {problem};
}

// Later assignments overwrite `found`, so the last one in the root section wins. The key is
// compared exactly, case-sensitively, after trimming. Because the loop runs while start <= size, a
// trailing '\n' adds one empty line, which is skipped.
int FindKeyLine(const std::string& text, const std::string& key)
{
    int found = 0;
    int number = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++number;
        const std::string line = _trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        // Only the root section is the host's.
        if (line[0] == '[')
            break;
        const size_t equals = line.find('=');
        if (equals != std::string::npos && _trim(line.substr(0, equals)) == key)
            found = number;
    }
    return found;
}

// Each row becomes a roff ".TP" item with the name in bold. The meaning's first letter is
// capitalised, which relies on every row having a non-empty meaning.
std::string ManualKeys()
{
    std::string out;
    for (const HostKey& key : kHostKeys) {
        std::string meaning(key.meaning);
        meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
        out += ".TP\n.B " + std::string(key.name) + "\n" + meaning + ".\nAllowed: " + DescribeAllowed(key) + ".\n";
    }
    return out;
}
