/* Info and Item objects over item messages: the identifier form, adding by
 * identifier, by fields and by copy, one Item object per index, deletes
 * that keep the other indexes, field writes kept inside their field, and
 * Items that read void once their record has gone. */
#include "js_engine.h"

namespace {

using namespace js_test;

class JsInfo : public JsEval {};

/* Runs the statements in a function that has `i`, a new Info. */
std::string with(const std::string &statements)
{
    return "(function () { var i = new Info(); " + statements + " })()";
}

TEST_F(JsInfo, AddAndRead)
{
    expectAll({
        {"new Info().count", "0"},
        /* A contact's home e-mail address: class 2, category 2, item 1. */
        {with("var t = i.add('id_2_2_1_0', 'a@b.example'); return [t.identifier, t.value, t.is_address, i.count];"),
         "id_2_2_1_0,a@b.example,true,1"},
        {"[Item.CLASS_CONTACT, Item.CAT_HOME, Item.ITEM_EMAIL, Item.ITEM_MODEM, Item.CAT_CONFIG].join()", "2,2,1,41,2"},
        /* Flag 2: the value is kept as UTF-16. */
        {with("var t = i.add('id_1_1_31_0_2', '\\u00e9\\u20ac'); return [t.is_unicode, t.value === '\\u00e9\\u20ac', "
              "t.identifier];"),
         "true,true,id_1_1_31_0_2"},
        {with("var t = i.add('id_1_1_31_0', '\\u00e9'); return [t.is_unicode, t.value === '\\u00e9'];"),
         "false,true"},
        {with("var t = i.add('id_4_2_41_0'); return [String(t.value), t.is_address, t.is_file];"), "undefined,false,false"},
        /* Four numbers: no value; six: the fifth is the value. */
        {with("return [i.add(4, 2, 41, 0).identifier, i.add(4, 2, 48, 1, '110', 'unused').value];"),
         "id_4_2_41_0,110"},
        {with("var a = i.add('id_1_1_31_0', 'x'); var j = new Info(); return j.add(a).value + j.count;"), "x1"},
        {with("i.add('id_1_1_31_0', 'x'); i.add('id_1_1_31_0', 'y'); return i.count + i.get(0).value;"), "1y"},
        {with("i.add('id_1_1_31_0', 'x'); var j = new Info(); j.add('id_1_1_32_0', 'z');"
              " return (j.copy(i) === j) + ':' + j.count + j.get(1).value;"),
         "true:2x"},
        {with("return i.copy({}) + ':' + i.copy();"), "undefined:undefined"},
    });
}

TEST_F(JsInfo, RefusedShapesAndRanges)
{
    std::vector<std::pair<std::string, std::string>> cases;
    for (const char *args : {"2, 2, 1, 9", "0, 2, 1, 0", "5, 2, 1, 0", "1, 33, 1, 0", "1, 0, 1, 0", "1, 1, 256, 0",
                             "1, 1, 0, 0", "-1, 1, 1, 0", "'id_1_1_1'", "'id_1_1_1_0_'", "'id_1_1_1_0_0_0'",
                             "'id_1_1_1_-1'", "'xd_1_1_1_0'", "'id_1_1_1_0x'", "'id_1_1_1_0_16'", "",
                             "'id_1_1_1_0', 'v', 'w'", "{}", "1, 2"})
        cases.push_back({with("var r = i.add(" + std::string(args) + "); return r + ':' + i.count;"),
                         "undefined:0"});
    cases.push_back({with("i.add('id_1_1_31_0'); return [i.get(1), i.get(-1), i.delete(5), i.count].join();"),
                     ",,,1"});
    cases.push_back({"(function () { try { new Item(); return 'made'; } catch (e) { return 'thrown'; } })()",
                     "<failed>"});
    expectAll(cases);
}

TEST_F(JsInfo, OneItemPerIndexAndDeletesKeepIndexes)
{
    expectAll({
        {with("i.add('id_1_1_31_0', 'a'); return i.get(0) === i.get(0);"), "true"},
        {with("var a = i.add('id_1_1_31_0', 'a'); return a === i.get(0);"), "true"},
        {with("i.add('id_1_1_31_0', 'a'); i.add('id_1_1_32_0', 'b'); i.add('id_1_1_33_0', 'c');"
              " var first = i.get(0); i.delete(0);"
              " return [i.count, i.get(1).value, i.get(2).value, first.value, first.identifier].join();"),
         "3,b,c,,"},
        {with("i.add('id_1_1_31_0', 'a'); var t = i.get(0); i.delete(0); t.value = 'z'; t.category = 3;"
              " return String(i.get(0).value) + i.get(0).category;"),
         "undefined0"},
    });
}

TEST_F(JsInfo, ItemWrites)
{
    expectAll({
        {with("var t = i.add('id_1_1_31_0', 'a'); t.value = 'b'; return i.get(0).value;"), "b"},
        {with("var t = i.add('id_1_1_31_0', 'a'); t.is_unicode = true; t.value = '\\u20ac';"
              " return [t.identifier, t.value === '\\u20ac'];"),
         "id_1_1_31_0_2,true"},
        {with("var t = i.add('id_1_1_31_0'); t.is_file = true; return t.identifier + ' ' + t.is_file;"),
         "id_1_1_31_0_4 true"},
        /* Out of range: written and traced, but only into the field. */
        {with("var t = i.add('id_2_2_1_3'); t.category = 40; return t.identifier;"), "id_2_40_1_3"},
        {with("var t = i.add('id_2_2_1_3'); t.category = 300; return t.identifier;"), "id_2_44_1_3"},
        {with("var t = i.add('id_2_2_1_3'); t.cls = 20; return t.identifier;"), "id_4_2_1_3"},
        {with("var t = i.add('id_2_2_1_3'); t.instance = -1; return t.identifier;"), "id_2_2_1_255"},
        {with("var t = i.add('id_2_2_1_3'); t.item = 31; t['class'] = 1; return t.identifier + t.is_address;"),
         "id_1_2_31_3false"},
        {with("var t = i.add('id_1_1_31_0'); t.value = new Array(3000).join('x'); return 'kept';"), "<failed>"},
    });
}

}  // namespace
