/* Script files of the scanning-service stand-in: rules that replace the built-in answer
 * for chosen requests, and the look-up of the rule that applies. */
#include "standin.h"

#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

namespace standin {

namespace {

// Also strips a carriage return, so scripts with CRLF line ends load the same way. A line of
// blanks alone comes back empty, which script_load skips.
std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

/* Splits "word rest" at the first blank or tab; rest keeps its inner blanks. */
void split_word(const std::string &line, std::string &word, std::string &rest)
{
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string::npos) {
        word = line;
        rest.clear();
        return;
    }
    word = line.substr(0, sp);
    size_t b = line.find_first_not_of(" \t", sp);
    rest = b == std::string::npos ? std::string() : line.substr(b);
}

// Accepts a whole decimal number from 0 up and leaves out untouched on failure. Refusing negatives
// matters for "count", because script_find reads a negative limit as unlimited.
bool parse_count(const std::string &text, long &out)
{
    // strtol would turn an empty text into 0 with end at the terminator, which would pass the
    // check below.
    if (text.empty())
        return false;
    // strtol reports overflow through errno but never clears it, so a stale value would reject a
    // good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0)
        return false;
    out = v;
    return true;
}

bool rule_kind(const std::string &word, Rule::Kind &kind)
{
    static const struct {
        const char *word;
        Rule::Kind kind;
    } kinds[] = {{"connect", Rule::CONNECT}, {"get", Rule::GET},     {"set", Rule::SET},
                 {"clear", Rule::CLEAR},     {"scan", Rule::SCAN},   {"match", Rule::MATCH},
                 {"type", Rule::TYPE}};
    for (const auto &k : kinds) {
        if (word == k.word) {
            kind = k.kind;
            return true;
        }
    }
    return false;
}

} // namespace

// A null rule means the parser is between rules, otherwise lines are steps of the open one.
// Finished rules are appended to settings as they end, so those before a faulty line remain there
// when this returns false.
bool script_load(const std::string &path, Settings &settings)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "%s: cannot read script: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::string raw;
    int lineno = 0;
    std::unique_ptr<Rule> rule;
    auto fail = [&](const char *why) {
        fprintf(stderr, "%s:%d: %s\n", path.c_str(), lineno, why);
        return false;
    };
    while (std::getline(in, raw)) {
        lineno++;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        std::string word, rest;
        split_word(line, word, rest);
        if (!rule) {
            Rule::Kind kind;
            if (!rule_kind(word, kind))
                return fail("expected a rule: connect, get, set, clear, scan, match or type");
            rule.reset(new Rule);
            rule->kind = kind;
            // fnmatch runs without flags, so "*" also matches slashes and the empty argument of a
            // connect rule.
            rule->glob = rest.empty() ? "*" : rest;
            rule->line = lineno;
            continue;
        }
        // The move leaves rule null, so the next line must open a new rule.
        if (word == "end") {
            settings.rules.push_back(std::move(rule));
            continue;
        }
        // ms is shared by several steps: a pause for sleep and trickle, a byte count for flood.
        Step step{Step::SEND, std::string(), 0};
        if (word == "send") {
            step.text = rest;
        } else if (word == "sleep") {
            if (!parse_count(rest, step.ms))
                return fail("sleep needs a number of milliseconds");
            step.kind = Step::SLEEP;
        } else if (word == "await-abort") {
            step.kind = Step::AWAIT_ABORT;
        } else if (word == "await-line") {
            step.kind = Step::AWAIT_LINE;
        } else if (word == "answer") {
            step.kind = Step::ANSWER;
        } else if (word == "silence") {
            step.kind = Step::SILENCE;
        } else if (word == "drop") {
            step.kind = Step::DROP;
        } else if (word == "raw") {
            step.kind = Step::RAW;
            step.text = rest;
        } else if (word == "trickle") {
            std::string ms;
            // "trickle 50 a b" gives ms "50" and text "a b"; with no text the session sends filler
            // bytes.
            split_word(rest, ms, step.text);
            if (!parse_count(ms, step.ms) || step.ms == 0)
                return fail("trickle needs a number of milliseconds above 0");
            step.kind = Step::TRICKLE;
        } else if (word == "flood") {
            if (!parse_count(rest, step.ms))
                return fail("flood needs a number of bytes");
            step.kind = Step::FLOOD;
        } else if (word == "repeat") {
            step.kind = Step::REPEAT;
        } else if (word == "count") {
            // Sets the whole rule's limit wherever it stands among the steps, and adds no step.
            // With "count 0" the rule is never chosen.
            if (!parse_count(rest, rule->limit))
                return fail("count needs a number");
            continue;
        } else if (word == "on-abort") {
            // The flag separates a bare "on-abort", which sends nothing, from a missing one, which
            // gets the default reply.
            rule->has_on_abort = true;
            rule->on_abort = rest;
            continue;
        } else {
            return fail("unknown step (send, sleep, await-abort, await-line, answer, silence, drop, "
                        "raw, trickle, flood, repeat, count, on-abort, end)");
        }
        rule->steps.push_back(step);
    }
    if (rule)
        return fail("rule without \"end\"");
    return true;
}

// The first matching rule in load order wins, so specific globs belong before general ones. A
// used-up rule is passed over: "count 2" followed by a catch-all serves two requests, then the
// catch-all answers. The rule stays owned by settings.
Rule *script_find(const Settings &settings, Rule::Kind kind, const std::string &argument)
{
    for (const auto &rule : settings.rules) {
        if (rule->kind != kind || fnmatch(rule->glob.c_str(), argument.c_str(), 0) != 0)
            continue;
        if (rule->limit < 0)
            return rule.get();
        long used = rule->used.load();
        while (used < rule->limit) {
            // A failed exchange reloads used, and the loop tests the limit again, so two threads
            // cannot both take the last use.
            if (rule->used.compare_exchange_weak(used, used + 1))
                return rule.get();
        }
    }
    return nullptr;
}

} // namespace standin
