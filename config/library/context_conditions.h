/* Context conditions: the callback that supplies context-information values, and the
 * one-call evaluation of a condition given as tokens. The checks and evaluation
 * themselves are Grammar members (grammar.h). */
#ifndef CONFIG_LIBRARY_CONTEXT_CONDITIONS_H
#define CONFIG_LIBRARY_CONTEXT_CONDITIONS_H

#ifndef PM_CONTEXT_CALLBACK_DEFINED
#define PM_CONTEXT_CALLBACK_DEFINED
extern "C" {
/* Returns the current value of the context information name, in the binary form of
 * its value type, or null when there is none; the value stays the caller's. context
 * is passed through unchanged. */
typedef const void *(*pm_context_callback)(const char *name, void *context);
}
#endif

/* Catalogue messages of the context checks. */
enum PmContextMessage : unsigned int {
    PM_MSG_CONTEXT_INVALID = 100006,     /* "Invalid context information type {1} evaluated with {2}." */
    PM_MSG_NO_COMPARISON = 100317,       /* "Missing comparison function (check template file or data type)." */
    PM_MSG_CONTEXT_NO_TYPE = 100318,     /* "Context information {1} missing data type (check template file)." */
    PM_MSG_CONTEXT_NOT_FOUND = 100319,   /* "Context information {1} not found in the grammar (check template file)." */
    /* "Context information {1} of type {2} has an error, operator {3} is not implemented.
     * (check configuration file)." */
    PM_MSG_CONTEXT_OPERATOR = 100367
};

class Grammar;

/* Turns tokens (an array of C texts ended by a null pointer, in the form that
 * OperandsHelpers::checkCondition reads) into postfix terms and evaluates them with
 * grammar->evaluateCondition. Returns 1 when the condition holds, 0 otherwise (a
 * null grammar or token array, a malformed condition). Nothing is kept. */
int context_evaluate_tokens(Grammar *grammar, const char *const *tokens,
                            pm_context_callback callback, void *context);

#endif
