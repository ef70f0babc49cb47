/* Fixture of the scripting module's tests: the engine on the in-memory
 * back-end with the module's test variant loaded from a module directory,
 * site scripts written into js/ of the test's own directory, and the test
 * entry points of the module. */
#ifndef JS_ENGINE_H
#define JS_ENGINE_H

#include <dlfcn.h>

#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "store_engine.h"
#include "zq_session.h"
#include "zq_thread.h"

namespace js_test {

using namespace store_test;

/* One finished invocation. */
struct Finished {
    int32_t arg;
    ZQ_RS rs;
    int32_t result;
    std::string text;
};

class JsEngine : public StoreEngine {
protected:
    /* The scripting module with the user and file stores before it. */
    JsEngine() : StoreEngine({ZQ_USER_MODULE, ZQ_FILE_MODULE, ZQ_JS_MODULE}) {}
    /* Other modules (a test program of their own), on the database module
     * unless memory. */
    JsEngine(std::vector<std::string> modules, bool memory) : StoreEngine(std::move(modules)), memory_(memory) {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        fs::create_directories(dir / "js");
        finished.clear();
    }

    /* Writes js/<name> with the text. */
    void script(const std::string &name, const std::string &text)
    {
        std::ofstream(dir / "js" / name, std::ios::trunc) << text;
    }

    /* Starts the engine and binds the module's test entry points; false
     * when the module is not loaded. */
    bool start()
    {
        startEngine(memory_);
        void *lib = dlopen(ZQ_JS_MODULE, RTLD_NOW | RTLD_NOLOAD);
        if (lib == nullptr)
            return false;
        invoke_ = reinterpret_cast<InvokeFunc>(dlsym(lib, "ZQ_JS_TestInvokeIn"));
        post_ = reinterpret_cast<PostFunc>(dlsym(lib, "ZQ_JS_TestPost"));
        alive_ = reinterpret_cast<AliveFunc>(dlsym(lib, "ZQ_JS_TestInvocations"));
        dlclose(lib);
        return invoke_ && post_ && alive_;
    }

    /* Starts an invocation of the function of js/<file> with the argument,
     * in the engine session (none: {0, 0}). */
    ZQ_RS invoke(const std::string &file, const char *function, int32_t arg = 0,
                 ZQ_Res_Handle session = ZQ_Res_Handle{0, 0})
    {
        calls.push_back({arg, this});
        return invoke_(("js/" + file).c_str(), function, arg, session, done, &calls.back());
    }
    ZQ_RS post(int32_t key) { return post_(key); }
    uint32_t invocationsAlive() { return alive_(); }

    /* Runs one invocation to its end and gives its outcome. */
    Finished call(const std::string &file, const char *function, int32_t arg = 0,
                  ZQ_Res_Handle session = ZQ_Res_Handle{0, 0})
    {
        const size_t before = finished.size();
        EXPECT_EQ(invoke(file, function, arg, session), ZQ_RSNoError);
        runFor(1);
        if (finished.size() != before + 1) {
            ADD_FAILURE() << function << " did not finish";
            return {arg, -1, -1, ""};
        }
        return finished.back();
    }

    /* The "JavaScript" alerts with the id. */
    std::vector<Alert> jsAlerts(uint32_t id)
    {
        std::vector<Alert> out;
        for (const Alert &a : alerts())
            if (a.module == "JavaScript" && a.id == id)
                out.push_back(a);
        return out;
    }

    /* Expects exactly one script error alert (502) so far, at the file
     * and line, whose message holds the fragment. */
    void expectOneScriptError(const std::string &file, const std::string &line, const std::u16string &fragment)
    {
        std::vector<Alert> errors = jsAlerts(502);
        ASSERT_EQ(errors.size(), 1u);
        ASSERT_EQ(errors[0].params.size(), 3u);
        EXPECT_EQ(errors[0].params[0], std::u16string(file.begin(), file.end()));
        EXPECT_EQ(errors[0].params[1], std::u16string(line.begin(), line.end()));
        EXPECT_NE(errors[0].params[2].find(fragment), std::u16string::npos);
    }

    /* Whether the engine reported the module started. */
    bool moduleStarted()
    {
        for (const Alert &a : alerts())
            if (a.id == 24 && !a.params.empty() && a.params[0].find(u"zq_js_test_mod") != std::u16string::npos)
                return true;
        return false;
    }

    std::vector<Finished> finished;

private:
    typedef void (*DoneFunc)(void *tag, ZQ_RS rs, int32_t result, const char *text);
    typedef ZQ_RS (*InvokeFunc)(const char *, const char *, int32_t, ZQ_Res_Handle, DoneFunc, void *);
    typedef ZQ_RS (*PostFunc)(int32_t);
    typedef uint32_t (*AliveFunc)(void);

    struct Call {
        int32_t arg;
        JsEngine *self;
    };
    static void done(void *tag, ZQ_RS rs, int32_t result, const char *text)
    {
        auto *c = static_cast<Call *>(tag);
        c->self->finished.push_back({c->arg, rs, result, text ? text : ""});
    }

    std::list<Call> calls;
    bool memory_ = true;
    InvokeFunc invoke_ = nullptr;
    PostFunc post_ = nullptr;
    AliveFunc alive_ = nullptr;
};

/* Expressions evaluated by functions of one script, js/g.js. */
class JsEval : public JsEngine {
protected:
    JsEval() = default;
    JsEval(std::vector<std::string> modules, bool memory) : JsEngine(std::move(modules), memory) {}

    /* Runs `expression` in a function of js/g.js and gives its value as
     * text ("<failed>" when the call failed). */
    std::string eval(const std::string &expression)
    {
        const std::string name = "f" + std::to_string(++serial);
        body += "function " + name + "() { return String(" + expression + "); }\n";
        return name;
    }
    void startWith()
    {
        script("g.js", body);
        ASSERT_TRUE(start());
    }
    std::string value(const std::string &name, ZQ_Res_Handle session = ZQ_Res_Handle{0, 0})
    {
        Finished f = call("g.js", name.c_str(), 0, session);
        return f.rs == ZQ_RSNoError ? f.text : "<failed>";
    }
    /* Evaluates every case's expression and expects its text. */
    void expectAll(const std::vector<std::pair<std::string, std::string>> &cases)
    {
        std::vector<std::string> names;
        for (const auto &c : cases)
            names.push_back(eval(c.first));
        startWith();
        for (size_t i = 0; i < cases.size(); i++)
            EXPECT_EQ(value(names[i]), cases[i].second) << cases[i].first;
    }

    /* A new engine session, signed on as the user when one is named. */
    ZQ_Res_Handle sessionOf(const std::u16string &user = u"", const ZQ_WCHAR *password = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_SessionCreate(nullptr, 600, 0, &h, nullptr), ZQ_RSNoError);
        if (!user.empty()) {
            EXPECT_EQ(ZQ_Engine_SessionSignOn(h, user.c_str(), password), ZQ_RSNoError);
        }
        return h;
    }

    std::string body;
    int serial = 0;
};

}  // namespace js_test

#endif
