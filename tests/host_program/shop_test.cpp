// The example module "shop", used from Python through the real extension.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

// Drives the example module shop through vesk-host: each case runs Python code with --statements,
// -e, a script file or --stubs and compares status and output. A shop_case holds the code, the
// expected status and stdout, and in err either the last line of a Python traceback or the whole
// stderr of a host error that reached the top unchanged. The loop in PythonUsesCartsAndOrders
// tells the two kinds of err apart by their text alone. Other tests check that whole floats pass
// where an Integer is wanted, that sources with NUL bytes are refused and that the stubs of shop
// are written exactly.
struct shop_case {
  const char* label;
  const char* code;
  int status;
  std::string out;  // exactly
  std::string err;  // the last line of the traceback, or nothing
};

TEST(ShopModuleTest, PythonUsesCartsAndOrders) {
  // Totals traced: tea 2.5 by 2 is 5.0, a cup at 5.0 with the default quantity of one brings it to
  // 10.0; pens 4.0 by 5 are 20.0, less the 10 percent discount 18.0, plus 50 percent tax 27.0, and
  // with no tax_percent 18.0. Order amounts follow the current price: 3.0 by 4 gives 12.0.
  const shop_case cases[] = {
      {"constructor, positional and keyword calls, read-only total",
       "c = shop.Cart('ann')\n"
       "first = c.add('tea', 2.5, 2)\n"
       "return f'{c.owner} {first} {c.add(item=\"cup\", price=5.0)} {c.total}'",
       0, "ann 5.0 10.0 10.0\n", ""},
      {"positional and keyword arguments together",
       "c = shop.Cart('ann')\nreturn f'{c.add(\"tea\", 2.0, quantity=3)} {c.owner}'", 0, "6.0 ann\n", ""},
      {"a name given twice", "shop.Cart('ann', owner='bob')", 1, "",
       "TypeError: Cart() got multiple values for argument 'owner'\n"},
      {"default owner; a field is writable",
       "c = shop.Cart()\nbefore = repr(c.owner)\nc.owner = 'bo'\nreturn before + ' ' + c.owner", 0, "'' bo\n", ""},
      {"discount, static method and the module function",
       "c = shop.Cart()\nc.add('pen', 4.0, 5)\nc.discount = shop.Cart.standard_discount()\n"
       "return f'{c.discount} {c.total} {shop.total(c, 50)} {shop.total(c)}'",
       0, "10.0 18.0 27.0 18.0\n", ""},
      {"orders and their amounts",
       "c = shop.Cart()\nc.add('a', 1.5)\nc.add('b', 2.0, 3)\n"
       "return ' '.join(f'{o.item}x{o.quantity}={o.amount}' for o in c.orders)",
       0, "ax1=1.5 bx3=6.0\n", ""},
      {"an order alone", "o = shop.Order('tea', 2.5, 4)\nreturn f'{o.item} {o.price} {o.amount}'", 0, "tea 2.5 10.0\n",
       ""},
      {"an integral price", "o = shop.Order('tea', 2.5, 4)\no.price = 3.0\nreturn f'{o.price} {o.amount}'", 0,
       "3.0 12.0\n", ""},
      {"documentation", "return ' / '.join(x.__doc__.splitlines()[-1] for x in (shop.Cart, shop.Cart.add, shop.total))", 0,
       "A shopping cart: orders, an owner and a discount. / Adds an order; the new total. / The cart's total with "
       "tax_percent added.\n",
       ""},
      {"total is read-only", "c = shop.Cart()\nc.total = 1", 1, "", "RuntimeError: Read-only attribute: total.\n"},
      {"discount is a percentage", "c = shop.Cart()\nc.discount = 150", 1, "",
       "RuntimeError: discount: 150.0 is not a percentage between 0 and 100.\n"},
      {"total wants a cart", "return shop.total(shop.Order('x', 1.0))", 1, "",
       "total: expected a shop.Cart, got shop.Order.\n"},
      {"prices are numbers", "shop.Cart().add('x', 'free')", 1, "", "Types mismatch: expected Float, got vesk.String.\n"},
      {"the private discount is out of reach", "c = shop.Cart()\nc._discount = 250.5", 1, "",
       "AttributeError: 'vesk~shop`Cart' object has no attribute '_discount'. Did you mean: 'discount'?\n"},
      {"so are the private orders", "c = shop.Cart()\nc.add('a', 1.5)\ndel c._orders", 1, "",
       "AttributeError: 'vesk~shop`Cart' object has no attribute '_orders'. Did you mean: 'orders'?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const process_result result = run_process({host_program, "--statements", c.code});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    // Python's exceptions print their traceback, which ends with the
    // exception; a host error that went through Python unchanged, its message.
    const bool python_exception = c.err.find("Error: ") < c.err.find(' ');  // "NameError: ..."
    if (!python_exception) {
      EXPECT_EQ(result.err, c.err);
    } else {
      // rfind with position 0 can only match at the start, so this asks that stderr begins with
      // the traceback header.
      EXPECT_EQ(result.err.rfind("Traceback (most recent call last):\n", 0), 0U) << result.err;
      // Searching back from size minus 2 skips the final newline and finds the one before the last
      // line, so the substring is that line with its newline.
      EXPECT_EQ(result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1), c.err);
    }
  }
}

// A Python float stays a float through the host; a whole one still passes
// where the host takes an Integer.
TEST(ShopModuleTest, FloatsKeepTheirType) {
  struct run_case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  // In -2.0 ** 63 the power binds before the minus, giving a negative float. A quantity of 3.0 is
  // accepted where the host wants an Integer and reads back as 3, while 3.5 and nan are refused.
  const run_case cases[] = {
      {{"-e", "3.0"}, 0, "3.0\n", ""},
      {{"-e", "-2.0 ** 63"}, 0, "-9.223372036854776e+18\n", ""},
      {{"--statements", "return 3.0"}, 0, "3.0\n", ""},
      {{"--statements", "l = vesk.List()\nl.append(3.0)\nm = vesk.HashMap()\nm['k'] = 2.0\n"
              "return f'{l[0]!r} {type(l[0]).__name__} {m[\"k\"]!r}'"},
       0, "3.0 float 2.0\n", ""},
      {{"--statements", "c = shop.Cart()\nt = c.add('tea', 2.0, 3.0)\nreturn f'{t} {c.orders[0].quantity!r}'"}, 0, "6.0 3\n", ""},
      {{"--statements", "shop.Cart().add('tea', 2.0, 3.5)"}, 1, "", "Types mismatch: expected Integer, got vesk.Float.\n"},
      {{"--statements", "shop.Cart().add('tea', 2.0, float('nan'))"}, 1, "", "Types mismatch: expected Integer, got vesk.Float.\n"},
      {{"--statements", "o = shop.Order('tea', 2.5)\no.quantity = 4.0\nreturn repr(o.quantity)"}, 0, "4\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    // Copied so the host program can be put in front of the case's own arguments.
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), host_program);
    const process_result result = run_process(arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(ShopModuleTest, FilesWithNulBytesAreRefused) {
  const scratch_directory scratch;
  // The length 17 keeps the NUL and the text after it; an empty stdout shows that the print before
  // the NUL never ran.
  const std::string nul_code("print('ran')\0junk\n", 17);
  const process_result result = run_process({host_program, scratch.write("nul.py", nul_code).string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("source code cannot contain null bytes"), std::string::npos) << result.err;
}

// Classes are written after the classes their results name, else moved to
// the front; the standard discount needs no cart.
TEST(ShopModuleTest, StubsShowCartsAndOrders) {
  // Members are written with tabs and return types as quoted strings; standard_discount is static
  // and takes no self, and total, having no declared result, returns Any.
  const process_result result = run_process({host_program, "--stubs", "shop"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "from typing import Any, List, Optional, Self\n"
            "import builtins\n"
            "\nclass Cart:\n"
            "\towner: 'str'\n"
            "\tdef __init__(self, owner=...) -> 'None': ...\n"
            "\tdef add(self, item, price, quantity=...) -> 'float': ...\n"
            "\t@builtins.staticmethod\n"
            "\tdef standard_discount() -> 'float': ...\n"
            "\t@builtins.property\n\tdef discount(self) -> 'float': ...\n"
            "\t@discount.setter\n\tdef discount(self, value) -> None: ...\n"
            "\t@builtins.property\n\tdef total(self) -> 'float': ...\n"
            "\t@builtins.property\n\tdef orders(self) -> 'list': ...\n"
            "\nclass Order:\n"
            "\titem: 'str'\n"
            "\tprice: 'float'\n"
            "\tquantity: 'int'\n"
            "\tdef __init__(self, item, price, quantity=...) -> 'None': ...\n"
            "\t@builtins.property\n\tdef amount(self) -> 'float': ...\n"
            "\ndef total(cart, tax_percent=...) -> 'Any': ...\n"
            "\n");
}

}  // namespace
}  // namespace vesk_host_test
