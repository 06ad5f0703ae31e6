// The OPTIONS section of the manual page, made from the option table so the
// page lists what the parser accepts.
#include "host_options.h"

namespace {

// `text` with its hyphens escaped, as roff wants them in option names.
std::string _roff_name(const char* text)
{
    std::string out;
    for (const char* c = text; *c; ++c) {
        if (*c == '-')
            out += '\\';
        out += *c;
    }
    return out;
}

// The value's name in italics, an "=" in it in bold: "name=value".
std::string _roff_value(const char* text)
{
    std::string out = "\\fI";
    for (const char* c = text; *c; ++c)
        out += *c == '=' ? std::string("\\fB=\\fI") : std::string(1, *c);
    return out + "\\fR";
}

std::string _entry(const OptionRow& row)
{
    const std::string longName = "\\-\\-" + _roff_name(row.longName);
    std::string head = *row.shortName    ? ".BR \\-" + _roff_name(row.shortName) + " \", \" " + longName
                       : row.manualValue ? ".BR " + longName
                                         : ".B " + longName;
    if (row.manualValue)
        head += " \" " + _roff_value(row.manualValue) + "\"";
    return ".TP\n" + head + "\n" + (row.manual ? row.manual : "") + "\n";
}

}  // namespace

std::string ManualOptions()
{
    std::string out;
    for (bool framework : {false, true}) {
        for (const OptionRow& row : kHostOptions) {
            if (row.kind != OptionKind::Parameter && (row.kind == OptionKind::Framework) == framework)
                out += _entry(row);
        }
    }
    return out;
}
