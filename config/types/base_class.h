/* Common base of the configuration library's classes: status codes, severities,
 * operator codes, the text and address helpers, and the condition-term splitter. */
#ifndef CONFIG_TYPES_BASE_CLASS_H
#define CONFIG_TYPES_BASE_CLASS_H

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

/* One integer space: the status of a report, the result of validate/convert and the
 * result of the library's other operations. */
enum PmStatus {
    PM_ST_HANDLE_NO_MEMORY = -6,  /* C interface: handle cannot be allocated */
    PM_ST_NULL_VALUE = -5,        /* C interface: null value passed */
    PM_ST_NULL_HANDLE = -4,       /* C interface: null handle passed */
    PM_ST_DUMP_NOT_PARSED = -3,
    PM_ST_DUMP_TOO_SMALL = -2,
    PM_ST_DUMP_NO_BUFFER = -1,
    PM_ST_OK = 0,
    PM_ST_NO_GRAMMAR = 1,
    PM_ST_FILE_READ = 5,
    PM_ST_UNKNOWN_CONTAINER = 7,
    PM_ST_BAD_INDEX = 8,
    PM_ST_DEFAULT_EXISTS = 9,
    PM_ST_TYPE_MISSING = 10,
    PM_ST_TYPE_EXISTS = 11,
    PM_ST_NOT_IN_GRAMMAR = 12,
    PM_ST_NO_COMPARE = 13,
    PM_ST_BAD_CONDITION = 14,
    PM_ST_WRITER_NO_PARSER = 19,
    PM_ST_COLLECTION_FULL = 20,
    PM_ST_NOT_CHECKED = 21,
    PM_ST_VALID = 22,
    PM_ST_BAD_FORMAT = 23,
    PM_ST_OUT_OF_RANGE = 24,
    PM_ST_NO_MEMORY = 25,
    PM_ST_NO_AF_INET = 26,
    PM_ST_BAD_ADDRESS = 27,
    PM_ST_BAD_OPERATOR = 28,
    PM_ST_UNKNOWN_NAME = 29,
    PM_ST_IPV6_COMPARE = 30,
    PM_ST_NO_TEXT = 31,
    PM_ST_WRITE_ERROR = 39,
    PM_ST_REMOVE_ERROR = 40,
    PM_ST_RENAME_ERROR = 41,
    PM_ST_ARG_MISSING = 43,
    PM_ST_UNKNOWN_CONDITION = 44,
    PM_ST_ASSIGNED_TWICE = 45,
    PM_ST_PARSE_STOPPED = 47,
    PM_ST_UNKNOWN_OPTION = 50,
    PM_ST_DEPRECATED = 53,
    PM_ST_QUOTES_MISSING = 54,
    PM_ST_OBSOLETE = 55,
    PM_ST_NONE = 65535            /* report without a status of its own */
};

/* Severity of a report. */
enum PmSeverity {
    PM_SEV_ERROR = 1,     /* error in the user's input */
    PM_SEV_WARNING = 2,
    PM_SEV_INTERNAL = 4   /* the library was misused or lacks a definition */
};

/* Operator codes of comparisons and condition terms. */
enum PmOperator {
    PM_OP_EQ = 0,      /* "==" */
    PM_OP_NE = 1,      /* "!=" */
    PM_OP_GT = 2,      /* ">" */
    PM_OP_GE = 3,      /* ">=" */
    PM_OP_LT = 4,      /* "<" */
    PM_OP_LE = 5,      /* "<=" */
    PM_OP_MATCH = 6,   /* "~=" */
    PM_OP_AND = 7,     /* "&&" */
    PM_OP_OR = 8,      /* "||" */
    PM_OP_WRONG = 9    /* any other text */
};

/* Catalogue messages reported by the base classes (and by every value type). */
enum PmBaseMessage : unsigned int {
    PM_MSG_NOT_ENOUGH_MEMORY = 100012,  /* "Not enough memory!" */
    PM_MSG_OPERATOR_UNKNOWN = 100013,   /* "Operator {1} is unknown." */
    PM_MSG_BAD_IPV4 = 100034,           /* "The values '{1}' is not a valid IPv4 address." */
    PM_MSG_BAD_IPV6 = 100065,           /* "The value '{1}' is not a valid IPv6 address." */
    PM_MSG_BAD_CONDITION = 100320,      /* "There are errors in the policy condition {1} ..." */
    PM_MSG_NO_AF_INET = 100337,         /* "AF_INET not supported!" */
    PM_MSG_BAD_INDEX = 100338           /* "Accessing invalid array location {1}. Maximum is {2}." */
};

/* A list of texts, as the tokenizer returns it. */
typedef std::vector<std::string> TextList;

class BaseClass {
public:
    BaseClass() = default;
    virtual ~BaseClass();

    /* Cuts text at every occurrence of separator into a new list (never null) owned
     * by the caller. Tabs become blanks and outer blanks go before cutting when the
     * text holds a double quote; with a one-character separator, separators between
     * the first and the last double quote do not cut. Each token loses its leading
     * and trailing blanks; empty tokens are kept. An empty separator gives the whole
     * (cleaned) text as the only token. */
    static std::unique_ptr<TextList> split(const std::string &text, const std::string &separator);

    /* Remove leading / trailing characters of text that belong to set (a C text).
     * A text made only of such characters becomes empty. */
    static void trimLeft(std::string &text, const char *set);
    static void trimRight(std::string &text, const char *set);

    /* Lower-cases a C text in place, byte by byte; null is ignored. */
    static void toLower(char *text);
    static void toLower(std::string &text);

    /* True when suffix is strictly shorter than text and text ends with it,
     * ignoring case. */
    static bool endsWithNoCase(const std::string &text, const std::string &suffix);

    /* Parses dotted IPv4 text into addr (network byte order). Returns 1 on success;
     * 0 for text that is no IPv4 address (reports 100034, status 27); negative when
     * the platform cannot parse IPv4 (reports 100337, status 26). */
    static int ipv4FromString(const char *text, struct in_addr *addr);

    /* Parses IPv6 text (mixed forms with a dotted tail included) into addr; the
     * empty text is the unspecified address. Returns 1 on success, 0 or -1 otherwise
     * after reporting 100065 (status 27). */
    static int ipv6FromString(const char *text, struct in6_addr *addr);
};

/* One term of a tokenized policy condition. */
struct ConditionTerm {
    int op;              /* operator code */
    std::string left;    /* empty for && and || */
    std::string right;   /* empty for && and || */
};

typedef std::vector<ConditionTerm> ConditionTermList;

class OperandsHelpers : public BaseClass {
public:
    OperandsHelpers() = default;
    ~OperandsHelpers() override;

    /* The text of an operator code; "wrong" for any code outside 0..8. */
    static std::string operatorToString(int op);

    /* Turns a condition's tokens (operand, operand, operator; "&&" and "||" alone)
     * into a new list of terms (never null) owned by the caller. A condition of two
     * tokens or fewer, or whose last term is cut short, reports 100320 (status 14)
     * and yields an empty list. */
    static std::unique_ptr<ConditionTermList> checkCondition(const TextList &tokens);
};

#endif
