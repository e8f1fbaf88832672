/* Fuzz target: a message catalogue image. Loaded from memory (as UTF-8 and for a Latin-1
 * terminal); a spread of message ids is rendered with three arguments of mixed kinds,
 * into an exact buffer and a small one. */
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "support/ksmres.h"

namespace {

void render(const ksmres_catalogue *catalogue, uint32_t id, ksmres_args *args)
{
    char *text = nullptr;
    (void)ksmres_format(catalogue, id, &text, 0, args);
    ksmres_free(text);
    char small[16];
    char *into = small;
    (void)ksmres_format(catalogue, id, &into, sizeof small, args);
}

/* The lowest and highest 256 ids and a block of the daemon's own. */
void render_some(const ksmres_catalogue *catalogue, ksmres_args *args)
{
    const uint32_t highest = catalogue->highest_id;
    for (uint32_t id = 0; id < 256; id++)
        render(catalogue, id, args);
    for (uint32_t id = highest > 255 ? highest - 255 : 0; id <= highest && id >= 256; id++)
        render(catalogue, id, args);
    for (uint32_t id = 13900; id < 14400; id++)
        render(catalogue, id, args);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ksmres_args *args = ksmres_args_new();
    if (args == nullptr)
        return 0;
    ksmres_args_add_string(args, "origin.test");
    ksmres_args_add_int(args, -42);
    ksmres_args_add_ulong(args, 4294967296UL);
    for (const char *charset : {static_cast<const char *>(nullptr), "ISO-8859-1"}) {
        ksmres_catalogue *catalogue = nullptr;
        if (ksmres_load_memory(data, size, &catalogue, charset) == KSMRES_OK && catalogue) {
            render_some(catalogue, args);
            ksmres_close(catalogue);
        }
    }
    ksmres_args_free(args);
    return 0;
}
