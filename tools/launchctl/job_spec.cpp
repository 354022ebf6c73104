/*
 * Turns an XML property list into a JobSpec, answers when such a job starts and restarts, and
 * carries the spec through JSON. Reading has two stages: the XML becomes a tree of PValue, then
 * toSpec checks types and ranges and copies the keys it knows, ignoring the rest. The parse
 * functions share one stream reader, whose position and error state pass from call to call, so
 * each must leave it on the tag the next one expects. The keeper gets its spec through fromJson,
 * which does not repeat the checks of toSpec.
 */
#include "job_spec.h"

#include <QFile>
#include <QJsonArray>
#include <QXmlStreamReader>

namespace lctl {

namespace {

// A parsed property-list value.
struct PValue {
    // Tells which member holds the value: text serves String, Real, Date and Data, the last three
    // unconverted; the other types have their own member.
    enum Type { String, Integer, Real, Bool, Date, Data, Array, Dict } type = String;
    QString text;
    qint64 integer = 0;
    bool boolean = false;
    std::vector<PValue> array;
    // Pairs in document order, duplicates included; the order of the job's environment comes from
    // here.
    std::vector<std::pair<QString, PValue>> dict;

    // Null when the key is absent. The pointer leads into dict and is valid only while dict is
    // unchanged.
    const PValue* find(const QString& key) const {
        const PValue* hit = nullptr; // the last of duplicate keys wins
        for (const auto& [k, v] : dict)
            if (k == key)
                hit = &v;
        return hit;
    }
};

// Next start or end tag; comments, processing instructions and the DTD are skipped, stray text
// refused.
QXmlStreamReader::TokenType nextTag(QXmlStreamReader& x) {
    while (!x.atEnd()) {
        const auto t = x.readNext();
        if (t == QXmlStreamReader::StartElement || t == QXmlStreamReader::EndElement ||
            t == QXmlStreamReader::EndDocument || t == QXmlStreamReader::Invalid)
            return t;
        if (t == QXmlStreamReader::Characters && !x.isWhitespace()) {
            x.raiseError(QStringLiteral("unexpected text \"%1\"")
                             .arg(x.text().toString().trimmed().left(40)));
            return QXmlStreamReader::Invalid;
        }
    }
    // The reader also counts as being at its end after an error, so the two cases are told apart
    // here.
    return x.hasError() ? QXmlStreamReader::Invalid : QXmlStreamReader::EndDocument;
}

// Arrays and dictionaries nest no deeper than this: the parser recurses once per level, and a
// launch agent needs three or four.
constexpr int kMaxNesting = 64;

bool parseValue(QXmlStreamReader& x, PValue& out, int depth);

// Entered with the reader on the container's start tag; on success it is on the matching end tag.
// Each child consumes its own end tag, so the first end tag seen by this loop is the container's.
bool parseChildren(QXmlStreamReader& x, PValue& out, bool isDict, int depth) {
    for (;;) {
        const auto t = nextTag(x);
        if (t == QXmlStreamReader::EndElement)
            return true;
        if (t != QXmlStreamReader::StartElement) {
            if (!x.hasError())
                x.raiseError(QStringLiteral("unexpected end of document"));
            return false;
        }
        if (!isDict) {
            // The element is parsed in place. The reference stays valid because nested calls grow
            // the child's own vectors, not this one.
            out.array.emplace_back();
            if (!parseValue(x, out.array.back(), depth + 1))
                return false;
            continue;
        }
        if (x.name() != QLatin1String("key")) {
            x.raiseError(QStringLiteral("expected <key> in <dict>, found <%1>").arg(x.name()));
            return false;
        }
        const QString key = x.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (x.hasError())
            return false;
        // readElementText stopped on </key>, so the next tag has to open the value. In
        // <dict><key>A</key></dict> it is </dict> instead, and A is reported as having no value.
        if (nextTag(x) != QXmlStreamReader::StartElement) {
            if (!x.hasError())
                x.raiseError(QStringLiteral("key \"%1\" has no value").arg(key));
            return false;
        }
        PValue v;
        if (!parseValue(x, v, depth + 1))
            return false;
        out.dict.emplace_back(key, std::move(v));
    }
}

// Expects the reader on the value's start tag and, on success, leaves it on that value's end tag.
// The root value has depth 0 and only containers are limited: 64 nested arrays (depths 0 to 63)
// pass, and the innermost may still hold a string, but a 65th is refused.
bool parseValue(QXmlStreamReader& x, PValue& out, int depth) {
    const QString name = x.name().toString();
    if ((name == QLatin1String("array") || name == QLatin1String("dict")) && depth >= kMaxNesting) {
        x.raiseError(QStringLiteral("arrays and dictionaries nested deeper than %1 levels")
                         .arg(kMaxNesting));
        return false;
    }
    auto leafText = [&] { return x.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement); };
    if (name == QLatin1String("string")) {
        out.type = PValue::String;
        out.text = leafText();
    } else if (name == QLatin1String("integer")) {
        out.type = PValue::Integer;
        const QString t = leafText().trimmed();
        bool ok = false;
        // Base 10 only: "0x10", an empty element and a number beyond 64 bits all clear ok.
        out.integer = t.toLongLong(&ok, 10);
        // An error the reader already has, such as a child element inside <integer>, is the real
        // cause and must not be replaced by this one.
        if (!ok && !x.hasError())
            x.raiseError(QStringLiteral("\"%1\" is not an integer").arg(t));
    } else if (name == QLatin1String("real")) {
        out.type = PValue::Real;
        out.text = leafText().trimmed();
    } else if (name == QLatin1String("true") || name == QLatin1String("false")) {
        out.type = PValue::Bool;
        out.boolean = name == QLatin1String("true");
        if (!leafText().trimmed().isEmpty() && !x.hasError())
            x.raiseError(QStringLiteral("<%1/> must be empty").arg(name));
    } else if (name == QLatin1String("date") || name == QLatin1String("data")) {
        out.type = name == QLatin1String("date") ? PValue::Date : PValue::Data;
        out.text = leafText();
    } else if (name == QLatin1String("array")) {
        out.type = PValue::Array;
        return parseChildren(x, out, false, depth);
    } else if (name == QLatin1String("dict")) {
        out.type = PValue::Dict;
        return parseChildren(x, out, true, depth);
    } else {
        x.raiseError(QStringLiteral("unknown element <%1>").arg(name));
    }
    return !x.hasError();
}

// Accepts exactly one value inside <plist>. Each nextTag call consumes a tag, so the order of the
// conditions is the order of the document, and a failed one stops the reading there. With
// <plist><dict/><dict/></plist> the second <dict> stands where </plist> is expected: the reader
// has no error of its own, so the general message is used.
std::optional<PValue> parsePlist(const QByteArray& data, QString* error) {
    if (data.startsWith("bplist")) {
        *error = QStringLiteral("binary property lists are not supported");
        return std::nullopt;
    }
    QXmlStreamReader x(data);
    PValue root;
    bool ok = nextTag(x) == QXmlStreamReader::StartElement;
    if (ok && x.name() != QLatin1String("plist"))
        x.raiseError(QStringLiteral("root element is <%1>, not <plist>").arg(x.name()));
    // raiseError leaves ok as it was, so a wrong root element is only caught through hasError.
    ok = ok && !x.hasError() && nextTag(x) == QXmlStreamReader::StartElement &&
         parseValue(x, root, 0);
    ok = ok && nextTag(x) == QXmlStreamReader::EndElement &&
         nextTag(x) == QXmlStreamReader::EndDocument;
    if (!ok || x.hasError()) {
        *error =
            x.hasError()
                ? QStringLiteral("line %1: %2").arg(x.lineNumber()).arg(x.errorString())
                : QStringLiteral("line %1: not a property list with one value").arg(x.lineNumber());
        return std::nullopt;
    }
    return root;
}

// A missing key is a success that leaves *out alone, so the defaults in JobSpec stand; only a
// wrong type fails. readString and readSeconds follow the same rule. There is no conversion:
// <integer>1</integer> is not a boolean.
bool readBool(const PValue& dict, const char* key, bool* out, QString* error) {
    const PValue* v = dict.find(QLatin1String(key));
    if (!v)
        return true;
    if (v->type != PValue::Bool) {
        *error = QStringLiteral("%1 must be a boolean").arg(QLatin1String(key));
        return false;
    }
    *out = v->boolean;
    return true;
}

bool readString(const PValue& dict, const char* key, QString* out, QString* error) {
    const PValue* v = dict.find(QLatin1String(key));
    if (!v)
        return true;
    if (v->type != PValue::String) {
        *error = QStringLiteral("%1 must be a string").arg(QLatin1String(key));
        return false;
    }
    *out = v->text;
    return true;
}

bool readSeconds(const PValue& dict, const char* key, int* out, QString* error) {
    const PValue* v = dict.find(QLatin1String(key));
    if (!v)
        return true;
    // The range is checked on the 64-bit value, before it is narrowed to int.
    if (v->type != PValue::Integer || v->integer < 0 || v->integer > 86400) {
        *error = QStringLiteral("%1 must be an integer from 0 to 86400").arg(QLatin1String(key));
        return false;
    }
    *out = int(v->integer);
    return true;
}

// Stops at the first problem with its reason in *error. The spec may be half filled by then, so
// the caller has to discard it on failure.
bool toSpec(const PValue& root, JobSpec& spec, QString* error) {
    if (root.type != PValue::Dict) {
        *error = QStringLiteral("the top level is not a dictionary");
        return false;
    }
    if (!readString(root, "Label", &spec.label, error))
        return false;
    // Covers both a missing key and an empty string, as readString accepts either.
    if (spec.label.isEmpty()) {
        *error = QStringLiteral("Label is missing or empty");
        return false;
    }
    if (spec.label.contains(QLatin1Char('/')) || spec.label.contains(QLatin1Char('\n'))) {
        *error = QStringLiteral("Label must not contain \"/\" or a line break");
        return false;
    }
    if (!readString(root, "Program", &spec.program, error))
        return false;
    if (const PValue* args = root.find(QStringLiteral("ProgramArguments"))) {
        if (args->type != PValue::Array) {
            *error = QStringLiteral("ProgramArguments must be an array of strings");
            return false;
        }
        for (const auto& a : args->array) {
            if (a.type != PValue::String) {
                *error = QStringLiteral("ProgramArguments must be an array of strings");
                return false;
            }
            spec.arguments << a.text;
        }
    }
    // Has to come after both keys are read: executable() falls back to the first argument when
    // Program is empty.
    if (spec.executable().isEmpty()) {
        *error = QStringLiteral("neither Program nor ProgramArguments names a program");
        return false;
    }
    // The arguments are the job's whole argv, including argv[0]. Program alone, say /bin/true,
    // gives the argv {/bin/true}; when ProgramArguments is given too, Program is not put in front
    // of it.
    if (spec.arguments.isEmpty())
        spec.arguments << spec.program;
    if (const PValue* env = root.find(QStringLiteral("EnvironmentVariables"))) {
        if (env->type != PValue::Dict) {
            *error = QStringLiteral("EnvironmentVariables must be a dictionary of strings");
            return false;
        }
        for (const auto& [k, v] : env->dict) {
            // The keeper joins name and value with "=", so a name containing one would be split in
            // the wrong place.
            if (v.type != PValue::String || k.isEmpty() || k.contains(QLatin1Char('='))) {
                *error = QStringLiteral("EnvironmentVariables must be a dictionary of strings");
                return false;
            }
            // A repeated name takes its last value and its last position: A=1, B=2, A=3 becomes
            // B=2, A=3.
            std::erase_if(spec.environment, [&](const auto& e) { return e.first == k; });
            spec.environment.emplace_back(k, v.text);
        }
    }
    if (!readString(root, "WorkingDirectory", &spec.workingDirectory, error) ||
        !readString(root, "StandardInPath", &spec.standardInPath, error) ||
        !readString(root, "StandardOutPath", &spec.standardOutPath, error) ||
        !readString(root, "StandardErrorPath", &spec.standardErrorPath, error) ||
        !readBool(root, "RunAtLoad", &spec.runAtLoad, error) ||
        !readBool(root, "Disabled", &spec.disabled, error) ||
        !readSeconds(root, "ThrottleInterval", &spec.throttleInterval, error) ||
        !readSeconds(root, "ExitTimeOut", &spec.exitTimeout, error))
        return false;
    if (const PValue* ka = root.find(QStringLiteral("KeepAlive"))) {
        if (ka->type == PValue::Bool) {
            spec.keepAlive = ka->boolean ? KeepAlive::Always : KeepAlive::None;
        } else if (ka->type == PValue::Dict) {
            bool v = false;
            // The presence test is needed because readBool also succeeds on a missing key. Without
            // it an absent rule would be stored as false, or as the value of the rule before it,
            // and an unset rule means something else than a false one.
            if (ka->find(QStringLiteral("SuccessfulExit"))) {
                if (!readBool(*ka, "SuccessfulExit", &v, error))
                    return false;
                spec.successfulExit = v;
            }
            if (ka->find(QStringLiteral("Crashed"))) {
                if (!readBool(*ka, "Crashed", &v, error))
                    return false;
                spec.crashed = v;
            }
            // Other launchd conditions (PathState, NetworkState, ...) are not supported and
            // ignored.
            spec.keepAlive = KeepAlive::Conditional;
        } else {
            *error = QStringLiteral("KeepAlive must be a boolean or a dictionary");
            return false;
        }
    }
    return true;
}

} // namespace

// The mere presence of SuccessfulExit counts, whether true or false. A dictionary with only
// Crashed does not start the job at load unless RunAtLoad is set.
bool JobSpec::startsAtLoad() const {
    return runAtLoad || keepAlive == KeepAlive::Always ||
           (keepAlive == KeepAlive::Conditional && successfulExit.has_value());
}

// The keeper asks this only for an end nobody requested. Either rule is enough, and each compares
// its wanted value with what happened. With SuccessfulExit false, exit status 3 gives goodExit
// false, which matches, so the job restarts; status 0 does not match. With Crashed false, every
// ordinary exit restarts the job, status 0 included.
bool JobSpec::shouldRestart(bool exited, int exitCode, int signal) const {
    if (keepAlive == KeepAlive::Always)
        return true;
    if (keepAlive == KeepAlive::None)
        return false;
    const bool goodExit = exited && exitCode == 0;
    // Only death by a signal is a crash; a non-zero exit status is not.
    const bool didCrash = !exited && signal != 0;
    if (successfulExit && *successfulExit == goodExit)
        return true;
    if (crashed && *crashed == didCrash)
        return true;
    return false;
}

QJsonObject JobSpec::toJson() const {
    // An array of pairs, because a QJsonObject would not keep the order of the variables.
    QJsonArray env;
    for (const auto& [k, v] : environment)
        env.append(QJsonArray{k, v});
    QJsonObject o{{"label", label},
                  {"program", program},
                  {"arguments", QJsonArray::fromStringList(arguments)},
                  {"environment", env},
                  {"workingDirectory", workingDirectory},
                  {"standardInPath", standardInPath},
                  {"standardOutPath", standardOutPath},
                  {"standardErrorPath", standardErrorPath},
                  {"runAtLoad", runAtLoad},
                  {"disabled", disabled},
                  {"keepAlive", keepAlive == KeepAlive::Always        ? "always"
                                : keepAlive == KeepAlive::Conditional ? "conditional"
                                                                      : "none"},
                  {"throttleInterval", throttleInterval},
                  {"exitTimeout", exitTimeout}};
    // Written only when set, so that fromJson can tell an absent rule from a false one.
    if (successfulExit)
        o["successfulExit"] = *successfulExit;
    if (crashed)
        o["crashed"] = *crashed;
    return o;
}

// The inverse of toJson, and lenient: a missing or mistyped text becomes empty, a flag false, and
// an unknown keepAlive word None. A key added to toJson has to be added here too, or the keeper
// will not see it.
JobSpec JobSpec::fromJson(const QJsonObject& o) {
    JobSpec s;
    s.label = o["label"].toString();
    s.program = o["program"].toString();
    for (const auto& a : o["arguments"].toArray())
        s.arguments << a.toString();
    for (const auto& e : o["environment"].toArray())
        s.environment.emplace_back(e.toArray().at(0).toString(), e.toArray().at(1).toString());
    s.workingDirectory = o["workingDirectory"].toString();
    s.standardInPath = o["standardInPath"].toString();
    s.standardOutPath = o["standardOutPath"].toString();
    s.standardErrorPath = o["standardErrorPath"].toString();
    s.runAtLoad = o["runAtLoad"].toBool();
    s.disabled = o["disabled"].toBool();
    const QString ka = o["keepAlive"].toString();
    s.keepAlive = ka == "always"        ? KeepAlive::Always
                  : ka == "conditional" ? KeepAlive::Conditional
                                        : KeepAlive::None;
    if (o.contains("successfulExit"))
        s.successfulExit = o["successfulExit"].toBool();
    if (o.contains("crashed"))
        s.crashed = o["crashed"].toBool();
    // The fallbacks repeat the defaults declared in JobSpec and have to change along with them.
    s.throttleInterval = o["throttleInterval"].toInt(10);
    s.exitTimeout = o["exitTimeout"].toInt(5);
    return s;
}

std::optional<JobSpec> readJobSpec(const QString& path, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return std::nullopt;
    }
    QString why;
    auto root = parsePlist(f.readAll(), &why);
    JobSpec spec;
    // toSpec runs only when the parse succeeded, so why holds the reason of whichever stage
    // failed.
    if (!root || !toSpec(*root, spec, &why)) {
        *error = QStringLiteral("invalid property list: ") + why;
        return std::nullopt;
    }
    return spec;
}

} // namespace lctl
