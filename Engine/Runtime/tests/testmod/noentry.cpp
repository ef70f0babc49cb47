/* A shared library that is no module: it lacks the discovery entry. */
extern "C" __attribute__((visibility("default"))) int zq_noentry_answer(void)
{
    return 42;
}
