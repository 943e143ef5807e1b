/*
 * Calls a user's Python credential provider and turns its answer into a core::Credential or an
 * error text. PyCredentialProvider::call first checks that the interpreter is still running, then
 * holds the interpreter lock. call_locked passes a dict of host, port, user and dbname and accepts
 * either a str (the password) or a mapping that read_mapping checks key by key, with
 * parse_expires_at turning expires_at into a wall time. The helpers turn each pending Python
 * exception into text and clear it. The one thrown error is a failed import of
 * collections.abc.Mapping.
 */
#include "python/credential_provider.hpp"

#include "common/quote.hpp"
#include "core/credential_expiry.hpp"
#include "python/cached_py_object.hpp"

#include <stdexcept>
#include <string_view>

namespace zun::py {

namespace {

// Returns a new reference to collections.abc.Mapping, or nullptr with the import or attribute
// error left pending.
PyObject* lookup_mapping_class() {
    PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), "Mapping");
}

CachedPyObject mapping_class(lookup_mapping_class);

// The UTF-8 form of a str, or nothing (the encoding error dropped: its text
// would quote the value).
std::optional<std::string> utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str, so it is copied. The size is taken so that a str with
    // embedded NULs is copied whole.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string lossy_utf8(PyObject* text) {
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    if (!bytes) {
        PyErr_Clear();
        return {};
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

std::string type_name_of(PyObject* object, const char* fallback) {
    // PyType_GetName gives the bare name without the module, e.g. "int".
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return fallback;
    }
    return lossy_utf8(name.get());
}

// str() of an object; a str() that raises goes to the unraisable hook.
std::string object_text(PyObject* object) {
    PyRef text = PyRef::steal(PyObject_Str(object));
    if (text) return lossy_utf8(text.get());
    // The hook takes the pending exception, so nothing is left set when the fallback text is
    // returned.
    PyErr_WriteUnraisable(object);
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return "<unprintable " + lossy_utf8(name.get()) + " object>";
}

// Uses str() of the type, never of the value, so a value that may be a secret is not quoted into
// messages: 5 gives "<class 'int'>".
std::string type_text(PyObject* object) { return object_text(reinterpret_cast<PyObject*>(Py_TYPE(object))); }

// Qualified type name, ": " and str() of the pending exception, which is
// cleared.
std::string take_plain_error_text() {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) return "";
    std::string text;
    // If the name lookup fails, text stays empty and the result starts with ": ".
    if (PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(exception.get())))) {
        text = lossy_utf8(name.get());
    } else {
        PyErr_Clear();
    }
    PyRef message = PyRef::steal(PyObject_Str(exception.get()));
    if (!message) {
        PyErr_Clear();
        return text + ": <exception str() failed>";
    }
    return text + ": " + lossy_utf8(message.get());
}

std::string take_described_error() {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    return exception ? describe_py_error(exception.get()) : std::string();
}

// A float from the interpreter's float conversion: nothing, with the
// exception left set, when it fails.
std::optional<double> as_double(PyObject* value) {
    // An exact float skips the conversion call. Otherwise ints and objects with __float__ or
    // __index__ convert too. -1.0 is a valid result, so only a pending error means failure.
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return std::nullopt;
    return x;
}

bool is_mapping(PyObject* value) {
    // Dicts and their subclasses pass without touching the Mapping class.
    if (PyDict_Check(value)) return true;
    PyRef mapping = mapping_class.get();
    if (!mapping) {
        const std::string why = take_plain_error_text();
        // Thrown rather than returned as text, so it propagates out of call_locked and call.
        throw std::runtime_error("importing collections.abc.Mapping failed: " + why);
    }
    const int found = PyObject_IsInstance(value, mapping.get());
    // An isinstance check that raises is reported to the hook and counted as not a mapping, so the
    // caller reports a type error.
    if (found < 0) {
        PyErr_WriteUnraisable(value);
        return false;
    }
    return found == 1;
}

// The item under `key`; nothing (the error dropped) when the lookup raises.
PyRef lookup(PyObject* mapping, const char* key) {
    PyRef item = PyRef::steal(PyMapping_GetItemString(mapping, key));
    // KeyError and any other lookup failure both count as absent.
    if (!item) PyErr_Clear();
    return item;
}

bool set_item(PyObject* dict, const char* key, PyRef value) {
    // A null value (its construction failed) leaves that exception pending for the caller's error
    // text. The dict takes its own reference, and the PyRef drops this one on return.
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef text_object(const std::string& text) {
    // Invalid UTF-8 in a context string becomes U+FFFD instead of failing the call.
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Result<core::Credential, std::string> read_mapping(PyObject* answer) {
    // Every key is checked before any is read; a non-str key gets an empty name and is rejected.
    // If keys() itself fails, the check is skipped and its error is dropped.
    if (PyRef keys = PyRef::steal(PyMapping_Keys(answer))) {
        const Py_ssize_t count = PyList_GET_SIZE(keys.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* key = PyList_GET_ITEM(keys.get(), i);
            const std::string name = PyUnicode_Check(key) ? lossy_utf8(key) : std::string();
            if (name != "password" && name != "username" && name != "expires_at") {
                return "credential_provider returned an unrecognised key " + debug_quote(name) +
                       "; accepted keys are 'password', 'username' and 'expires_at'";
            }
        }
    } else {
        PyErr_Clear();
    }

    core::Credential credential;
    PyRef password = PyRef::steal(PyMapping_GetItemString(answer, "password"));
    // A missing key and a lookup that raises give the same text.
    if (!password) {
        PyErr_Clear();
        return std::string("the mapping returned by credential_provider has no 'password' key");
    }
    if (!PyUnicode_Check(password.get())) return "'password' must be a str, got " + type_text(password.get());
    auto password_text = utf8_of(password.get());
    if (!password_text) return std::string("'password' is a str that cannot be encoded as UTF-8");
    credential.password = std::move(*password_text);

    PyRef username = lookup(answer, "username");
    // An absent username or a None username leaves the credential's default.
    if (username && username.get() != Py_None) {
        if (!PyUnicode_Check(username.get())) return "'username' must be a str, got " + type_text(username.get());
        auto username_text = utf8_of(username.get());
        if (!username_text) return std::string("'username' is a str that cannot be encoded as UTF-8");
        credential.username = std::move(*username_text);
    }

    PyRef expires_at = lookup(answer, "expires_at");
    if (expires_at && expires_at.get() != Py_None) {
        auto when = parse_expires_at(expires_at.get());
        if (!when) return std::move(when).error();
        credential.expires_at = *when;
    }
    return credential;
}

Result<core::Credential, std::string> call_locked(PyObject* callable, const core::CredentialContext& context) {
    PyRef argument = PyRef::steal(PyDict_New());
    // The conditions short-circuit, so the first failed insertion leaves its exception for
    // take_plain_error_text.
    if (!argument || !set_item(argument.get(), "host", text_object(context.host)) ||
        !set_item(argument.get(), "port", PyRef::steal(PyLong_FromUnsignedLong(context.port))) ||
        !set_item(argument.get(), "user", text_object(context.user)) ||
        !set_item(argument.get(), "dbname", text_object(context.dbname))) {
        return "building context: " + take_plain_error_text();
    }

    PyRef answer = PyRef::steal(PyObject_CallOneArg(callable, argument.get()));
    // Drops this reference as soon as the call returns; the provider may keep its own.
    argument.reset();
    if (!answer) return "credential_provider raised " + take_described_error();

    if (PyUnicode_Check(answer.get())) {
        // A str that cannot be encoded falls through: it is not a mapping, so the reply is the
        // type error naming <class 'str'>.
        if (auto password = utf8_of(answer.get())) return core::Credential{std::move(*password), {}, {}};
    }
    if (!is_mapping(answer.get())) {
        return "credential_provider must return str, or a mapping with a 'password' key (optionally 'username' "
               "and 'expires_at'); got " +
               type_text(answer.get());
    }
    return read_mapping(answer.get());
}

// Py_IsFinalizing became public in 3.13; earlier versions have only the underscored form.
bool interpreter_running() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace

std::string describe_py_error(PyObject* exception) {
    // Only the explicit cause (raise ... from) is added, not the implicit context.
    // ValueError("bad") from KeyError('x') gives "ValueError: bad (caused by 'x')".
    std::string text = type_name_of(exception, "Exception") + ": " + object_text(exception);
    if (PyRef cause = PyRef::steal(PyException_GetCause(exception))) {
        text += " (caused by " + object_text(cause.get()) + ")";
    }
    return text;
}

Result<core::WallTime, std::string> parse_expires_at(PyObject* value) {
    // Asking for the attribute and finding none, or failing to ask, both
    // mean "no timestamp method".
    PyRef method = PyRef::steal(PyObject_GetAttrString(value, "timestamp"));
    if (!method) PyErr_Clear();
    std::optional<double> seconds;
    if (method) {
        // A datetime's timestamp() returns float seconds since the epoch.
        PyRef stamp = PyRef::steal(PyObject_CallNoArgs(method.get()));
        if (!stamp) return "expires_at.timestamp() failed: " + take_described_error();
        seconds = as_double(stamp.get());
        if (!seconds) return "expires_at.timestamp() did not return a number: " + take_plain_error_text();
    } else {
        // Without a timestamp method, the value itself must convert to float seconds, e.g.
        // 1700000000.
        seconds = as_double(value);
        if (!seconds) {
            PyErr_Clear();
            return "expires_at must be a datetime or a POSIX timestamp, got " + type_text(value);
        }
    }
    return core::expires_at_to_system_time(*seconds);
}

Result<core::Credential, std::string> PyCredentialProvider::call(const core::CredentialContext& context) {
    // A thread that takes the lock while the interpreter finalises is ended
    // by the interpreter on the spot; do not ask for it then.
    if (!interpreter_running()) return std::string("the Python interpreter is shutting down");
    // Every Python call in call_locked runs while held is alive.
    GilAcquire held;
    return call_locked(callable_.get(), context);
}

}  // namespace zun::py
