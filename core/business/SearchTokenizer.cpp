/*
 * Registers a full-text tokenizer that wraps SQLite's built-in trigram tokenizer and, while
 * indexing, adds short tokens of one or two characters among the trigrams. registerTokenizer finds
 * the FTS5 API and the trigram tokenizer on a connection, then gives SQLite create, destroy and
 * tokenize, with the Trigram as their shared context. Each create builds an Instance with its own
 * inner trigram tokenizer. For document text, tokenize routes the trigram callbacks through a
 * ShortTokens object, which passes each trigram on and then emits, colocated, the short tokens of
 * every character up to that trigram's start.
 */
#include "core/business/SearchTokenizer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/business/SqliteLibrary.h"
#include "core/business/SqliteStatement.h"
#include "core/business/TextFolding.h"

namespace corvantile::search {

namespace {

// SQLite's trigram tokenizer, found once per connection, that ours wraps.
struct Trigram {
    // Filled by xFindTokenizer; context must be passed back to methods.xCreate.
    fts5_tokenizer methods{};
    void* context = nullptr;
};

// What SQLite holds as our Fts5Tokenizer: the shared trigram entry points plus this instance's own
// inner tokenizer, which destroy deletes.
struct Instance {
    const Trigram* trigram = nullptr;
    Fts5Tokenizer* inner = nullptr;
};

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

struct Character {
    int at = 0; // byte offset
    int length = 0;
    CharClass kind = CharClass::other;
};

// A lead byte whose sequence would run past the end is clamped to the bytes left, so the loop ends
// and stays inside the text.
std::vector<Character> charactersOf(std::string_view text)
{
    std::vector<Character> result;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = std::min(utf8Length(static_cast<unsigned char>(text[at])), text.size() - at);
        result.push_back(Character{static_cast<int>(at), static_cast<int>(length), classOf(codePoint(text, at))});
        at += length;
    }
    return result;
}

// Emits the short tokens of a text in step with the trigrams SQLite's
// tokenizer hands over: those of character i right after the trigram that
// starts there, colocated, so the trigrams keep their consecutive positions.
class ShortTokens {
public:
    ShortTokens(std::string_view text, void* context, TokenCallback token)
        : m_text(text), m_characters(charactersOf(text)), m_context(context), m_token(token)
    {
    }

    // SQLite's trigram at byte `start`: passed on, then the short tokens up to there.
    int trigram(int flags, const char* token, int length, int start, int end)
    {
        // The trigram goes out first with SQLite's flags, so the short tokens after it can be
        // colocated with it; e.g. for "HRC 27" the trigram "hrc" at byte 0 is followed by "h" and
        // "hr".
        int rc = m_token(m_context, flags, token, length, start, end);
        m_emitted = true;
        while (rc == SQLITE_OK && m_next < m_characters.size() && m_characters[m_next].at <= start) {
            rc = emitAt(m_next++);
        }
        return rc;
    }

    // The short tokens of the characters no trigram starts at (the last two).
    int finish()
    {
        // No trigram starts at the last two characters, or anywhere in a text under three
        // characters, so their short tokens come here; for "HRC 27" these are "2" and "27".
        int rc = SQLITE_OK;
        while (rc == SQLITE_OK && m_next < m_characters.size()) {
            rc = emitAt(m_next++);
        }
        return rc;
    }

private:
    // An ideograph yields itself and itself with a following ideograph or letter; a letter or
    // digit yields itself and its pair only at a word start, plus a pair with a following
    // ideograph anywhere. Other characters yield nothing.
    int emitAt(std::size_t i)
    {
        const Character& c = m_characters[i];
        const Character* next = i + 1 < m_characters.size() ? &m_characters[i + 1] : nullptr;
        // A word starts at the text's first character or after any non-letter, an ideograph
        // included.
        const bool wordStart = i == 0 || m_characters[i - 1].kind != CharClass::alnum;
        int rc = SQLITE_OK;
        if (c.kind == CharClass::ideograph) {
            rc = emit(c, nullptr);
            if (rc == SQLITE_OK && next && next->kind != CharClass::other) {
                rc = emit(c, next);
            }
        } else if (c.kind == CharClass::alnum) {
            if (wordStart) {
                rc = emit(c, nullptr);
                if (rc == SQLITE_OK && next && next->kind == CharClass::alnum) {
                    rc = emit(c, next);
                }
            }
            if (rc == SQLITE_OK && next && next->kind == CharClass::ideograph) {
                rc = emit(c, next);
            }
        }
        return rc;
    }

    int emit(const Character& first, const Character* second)
    {
        // Offsets are byte offsets into the original text; folding keeps them valid because it
        // never changes lengths.
        const int end = second ? second->at + second->length : first.at + first.length;
        const std::string token = folded(m_text.substr(static_cast<std::size_t>(first.at), static_cast<std::size_t>(end - first.at)));
        // Only the first token of a text opens a position; every later short token shares its
        // predecessor's, keeping the trigram positions consecutive.
        const int flags = m_emitted ? FTS5_TOKEN_COLOCATED : 0;
        m_emitted = true;
        return m_token(m_context, flags, token.data(), static_cast<int>(token.size()), first.at, end);
    }

    std::string_view m_text;
    std::vector<Character> m_characters;
    void* m_context;
    TokenCallback m_token;
    std::size_t m_next = 0;
    bool m_emitted = false;
};

// The context here is the ShortTokens that tokenize passed to the inner xTokenize.
int forwardTrigram(void* context, int flags, const char* token, int length, int start, int end)
{
    return static_cast<ShortTokens*>(context)->trigram(flags, token, length, start, end);
}

// Table arguments are ignored and the inner tokenizer is created with none, so it keeps its
// defaults; on failure the instance is freed and SQLite's code returned.
int create(void* context, const char** arguments, int count, Fts5Tokenizer** out)
{
    (void)arguments;
    (void)count;
    auto* instance = new Instance{static_cast<const Trigram*>(context), nullptr};
    const int rc = instance->trigram->methods.xCreate(instance->trigram->context, nullptr, 0, &instance->inner);
    if (rc != SQLITE_OK) {
        delete instance;
        return rc;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(instance);
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tokenizer)
{
    auto* instance = reinterpret_cast<Instance*>(tokenizer);
    instance->trigram->methods.xDelete(instance->inner);
    delete instance;
}

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int length, TokenCallback token)
{
    auto* instance = reinterpret_cast<Instance*>(tokenizer);
    // A negative length is treated as empty.
    const std::string_view view(text, static_cast<std::size_t>(std::max(length, 0)));
    if (flags & FTS5_TOKENIZE_QUERY) {
        // A word too short for trigrams is looked up as the one short token it is.
        if (characters(view) < 3) {
            // An empty folded word yields no token; otherwise the one token spans the whole input.
            const std::string folded = search::folded(view);
            return folded.empty() ? SQLITE_OK : token(context, 0, folded.data(), static_cast<int>(folded.size()), 0, length);
        }
        return instance->trigram->methods.xTokenize(instance->inner, context, flags, text, length, token);
    }
    // For documents, ShortTokens becomes the callback's context; finish runs only if the trigram
    // pass succeeded.
    ShortTokens shortTokens(view, context, token);
    const int rc = instance->trigram->methods.xTokenize(instance->inner, &shortTokens, flags, text, length, forwardTrigram);
    return rc == SQLITE_OK ? shortTokens.finish() : rc;
}

// FTS5 hands out its API by writing it through a pointer bound as "fts5_api_ptr" to the SQL
// function fts5(); a null afterwards means FTS5 is unavailable.
fts5_api* fts5Of(sqlite3* db)
{
    fts5_api* api = nullptr;
    SqliteStatement query(db, "SELECT fts5(?1)");
    sqliteCheck(db, sqliteLibrary().bind_pointer(query.handle(), 1, &api, "fts5_api_ptr", nullptr));
    query.step();
    if (!api) {
        throw SqliteError(SQLITE_ERROR, "full-text search missing");
    }
    return api;
}

} // namespace

void registerTokenizer(sqlite3* db)
{
    fts5_api* api = fts5Of(db);
    // The unique_ptr frees the Trigram if the lookup raises; only the registration call receives
    // it released.
    auto trigram = std::make_unique<Trigram>();
    sqliteCheck(db, api->xFindTokenizer(api, "trigram", &trigram->context, &trigram->methods));
    fts5_tokenizer methods{create, destroy, tokenize};
    // SQLite owns the context once the tokenizer is registered.
    const int rc = api->xCreateTokenizer(api, kTokenizer, trigram.release(), &methods,
        [](void* context) { delete static_cast<Trigram*>(context); });
    sqliteCheck(db, rc);
}

} // namespace corvantile::search
