/*
 * Parses a table of 22 benchmark queries and checks the statement trees that come back, without
 * running any of them or needing the tables they name. One test loops over the whole table,
 * requires each text to parse to a select with a FROM clause, and compares the parsed LIMIT with
 * the value stored beside the text. The other test picks three rows by position and checks details
 * of their trees: aggregate items, grouping columns, a left join and a distinct count. Both tests
 * share the constant table, so its row order matters as well as its content.
 */
#include <gtest/gtest.h>

#include "query/sql_parser/parser.h"

namespace zarn::sql {
namespace {

// The 22 decision-support benchmark queries, written in this dialect: dates
// are string literals, the year of a date is year(d), substrings use
// substring(s, start, length), arithmetic around an aggregate item stands in
// parentheses, and IN takes a column on its left.
struct Query {
  // Used only to label failure messages as Q1, Q2 and so on. The lookup by position in the second
  // test does not consult it, so it has to be kept in step with the row order by hand.
  int number;
  // Points at a string literal, which lives for the whole program, so nothing here owns or frees
  // the text.
  const char* sql;
  // The LIMIT the parser should report, repeated by hand from the SQL text. An empty optional
  // means the query has no LIMIT clause and differs from a limit of 0. Change both places
  // together: if Q3 said "limit 20" while this stayed 10, the first test would fail.
  std::optional<uint64_t> limit;
};

// Row i holds query i + 1, and the second test relies on that: it takes Q1, Q13 and Q16 from
// indexes 0, 12 and 15. Inserting or reordering rows would make it look at the wrong query. The
// texts are raw strings, so line breaks and indentation reach the parser as written, and double
// quotes need no escape. A raw string ends at the first closing parenthesis directly followed by a
// double quote, so that pair must not occur inside the SQL; single-quoted SQL strings keep clear
// of it.
const Query kQueries[] = {
    {1, R"(select l_returnflag, l_linestatus, sum(l_quantity) as sum_qty, sum(l_extendedprice) as sum_base_price,
              sum(l_extendedprice * (1 - l_discount)) as sum_disc_price,
              sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)) as sum_charge, avg(l_quantity) as avg_qty,
              avg(l_extendedprice) as avg_price, avg(l_discount) as avg_disc, count(*) as count_order
       from lineitem where l_shipdate <= '1998-09-02'
       group by l_returnflag, l_linestatus order by l_returnflag, l_linestatus)", std::nullopt},
    {2, R"(select s_acctbal, s_name, n_name, p_partkey, p_mfgr, s_address, s_phone, s_comment
       from part, supplier, partsupp, nation, region
       where p_partkey = ps_partkey and s_suppkey = ps_suppkey and p_size = 15 and p_type like '%BRASS'
         and s_nationkey = n_nationkey and n_regionkey = r_regionkey and r_name = 'EUROPE'
         and ps_supplycost = (select min(ps_supplycost) from partsupp, supplier, nation, region
                              where p_partkey = ps_partkey and s_suppkey = ps_suppkey and s_nationkey = n_nationkey
                                and n_regionkey = r_regionkey and r_name = 'EUROPE')
       order by s_acctbal desc, n_name, s_name, p_partkey limit 100)", 100},
    {3, R"(select l_orderkey, sum(l_extendedprice * (1 - l_discount)) as revenue, o_orderdate, o_shippriority
       from customer, orders, lineitem
       where c_mktsegment = 'BUILDING' and c_custkey = o_custkey and l_orderkey = o_orderkey
         and o_orderdate < '1995-03-15' and l_shipdate > '1995-03-15'
       group by l_orderkey, o_orderdate, o_shippriority order by revenue desc, o_orderdate limit 10)", 10},
    {4, R"(select o_orderpriority, count(*) as order_count from orders
       where o_orderdate >= '1993-07-01' and o_orderdate < '1993-10-01'
         and exists (select * from lineitem where l_orderkey = o_orderkey and l_commitdate < l_receiptdate)
       group by o_orderpriority order by o_orderpriority)", std::nullopt},
    {5, R"(select n_name, sum(l_extendedprice * (1 - l_discount)) as revenue
       from customer, orders, lineitem, supplier, nation, region
       where c_custkey = o_custkey and l_orderkey = o_orderkey and l_suppkey = s_suppkey
         and c_nationkey = s_nationkey and s_nationkey = n_nationkey and n_regionkey = r_regionkey
         and r_name = 'ASIA' and o_orderdate >= '1994-01-01' and o_orderdate < '1995-01-01'
       group by n_name order by revenue desc)", std::nullopt},
    {6, R"(select sum(l_extendedprice * l_discount) as revenue from lineitem
       where l_shipdate >= '1994-01-01' and l_shipdate < '1995-01-01'
         and l_discount between 0.06 - 0.01 and 0.06 + 0.01 and l_quantity < 24)", std::nullopt},
    {7, R"(select supp_nation, cust_nation, l_year, sum(volume) as revenue
       from (select n1.n_name as supp_nation, n2.n_name as cust_nation, year(l_shipdate) as l_year,
                    l_extendedprice * (1 - l_discount) as volume
             from supplier, lineitem, orders, customer, nation n1, nation n2
             where s_suppkey = l_suppkey and o_orderkey = l_orderkey and c_custkey = o_custkey
               and s_nationkey = n1.n_nationkey and c_nationkey = n2.n_nationkey
               and ((n1.n_name = 'FRANCE' and n2.n_name = 'GERMANY') or (n1.n_name = 'GERMANY' and n2.n_name = 'FRANCE'))
               and l_shipdate between '1995-01-01' and '1996-12-31') as shipping
       group by supp_nation, cust_nation, l_year order by supp_nation, cust_nation, l_year)", std::nullopt},
    {8, R"(select o_year, (sum(case when nation = 'BRAZIL' then volume else 0 end) / sum(volume)) as mkt_share
       from (select year(o_orderdate) as o_year, l_extendedprice * (1 - l_discount) as volume, n2.n_name as nation
             from part, supplier, lineitem, orders, customer, nation n1, nation n2, region
             where p_partkey = l_partkey and s_suppkey = l_suppkey and l_orderkey = o_orderkey
               and o_custkey = c_custkey and c_nationkey = n1.n_nationkey and n1.n_regionkey = r_regionkey
               and r_name = 'AMERICA' and s_nationkey = n2.n_nationkey
               and o_orderdate between '1995-01-01' and '1996-12-31' and p_type = 'ECONOMY ANODIZED STEEL') as all_nations
       group by o_year order by o_year)", std::nullopt},
    {9, R"(select nation, o_year, sum(amount) as sum_profit
       from (select n_name as nation, year(o_orderdate) as o_year,
                    l_extendedprice * (1 - l_discount) - ps_supplycost * l_quantity as amount
             from part, supplier, lineitem, partsupp, orders, nation
             where s_suppkey = l_suppkey and ps_suppkey = l_suppkey and ps_partkey = l_partkey
               and p_partkey = l_partkey and o_orderkey = l_orderkey and s_nationkey = n_nationkey
               and p_name like '%green%') as profit
       group by nation, o_year order by nation, o_year desc)", std::nullopt},
    {10, R"(select c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) as revenue, c_acctbal, n_name,
               c_address, c_phone, c_comment
        from customer, orders, lineitem, nation
        where c_custkey = o_custkey and l_orderkey = o_orderkey and o_orderdate >= '1993-10-01'
          and o_orderdate < '1994-01-01' and l_returnflag = 'R' and c_nationkey = n_nationkey
        group by c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment
        order by revenue desc limit 20)", 20},
    {11, R"(select ps_partkey, sum(ps_supplycost * ps_availqty) as value
        from partsupp, supplier, nation
        where ps_suppkey = s_suppkey and s_nationkey = n_nationkey and n_name = 'GERMANY'
        group by ps_partkey
        having sum(ps_supplycost * ps_availqty) > (select (sum(ps_supplycost * ps_availqty) * 0.0001)
                                                   from partsupp, supplier, nation
                                                   where ps_suppkey = s_suppkey and s_nationkey = n_nationkey
                                                     and n_name = 'GERMANY')
        order by value desc)", std::nullopt},
    {12, R"(select l_shipmode,
               sum(case when o_orderpriority = '1-URGENT' or o_orderpriority = '2-HIGH' then 1 else 0 end) as high_line_count,
               sum(case when o_orderpriority <> '1-URGENT' and o_orderpriority <> '2-HIGH' then 1 else 0 end) as low_line_count
        from orders, lineitem
        where o_orderkey = l_orderkey and l_shipmode in ('MAIL', 'SHIP') and l_commitdate < l_receiptdate
          and l_shipdate < l_commitdate and l_receiptdate >= '1994-01-01' and l_receiptdate < '1995-01-01'
        group by l_shipmode order by l_shipmode)", std::nullopt},
    {13, R"(select c_count, count(*) as custdist
        from (select c_custkey, count(o_orderkey) as c_count
              from customer left outer join orders on c_custkey = o_custkey and o_comment not like '%special%requests%'
              group by c_custkey) as c_orders
        group by c_count order by custdist desc, c_count desc)", std::nullopt},
    {14, R"(select 100.00 * sum(case when p_type like 'PROMO%' then l_extendedprice * (1 - l_discount) else 0 end)
               / sum(l_extendedprice * (1 - l_discount)) as promo_revenue
        from lineitem, part
        where l_partkey = p_partkey and l_shipdate >= '1995-09-01' and l_shipdate < '1995-10-01')", std::nullopt},
    {15, R"(with revenue0 as (select l_suppkey as supplier_no, sum(l_extendedprice * (1 - l_discount)) as total_revenue
                          from lineitem where l_shipdate >= '1996-01-01' and l_shipdate < '1996-04-01'
                          group by l_suppkey)
        select s_suppkey, s_name, s_address, s_phone, total_revenue
        from supplier, revenue0
        where s_suppkey = supplier_no and total_revenue = (select max(total_revenue) from revenue0)
        order by s_suppkey)", std::nullopt},
    {16, R"(select p_brand, p_type, p_size, count(distinct ps_suppkey) as supplier_cnt
        from partsupp, part
        where p_partkey = ps_partkey and p_brand <> 'Brand#45' and p_type not like 'MEDIUM POLISHED%'
          and p_size in (49, 14, 23, 45, 19, 3, 36, 9)
          and ps_suppkey not in (select s_suppkey from supplier where s_comment like '%Customer%Complaints%')
        group by p_brand, p_type, p_size order by supplier_cnt desc, p_brand, p_type, p_size)", std::nullopt},
    {17, R"(select (sum(l_extendedprice) / 7.0) as avg_yearly
        from lineitem, part
        where p_partkey = l_partkey and p_brand = 'Brand#23' and p_container = 'MED BOX'
          and l_quantity < (select 0.2 * avg(l_quantity) from lineitem where l_partkey = p_partkey))", std::nullopt},
    {18, R"(select c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity)
        from customer, orders, lineitem
        where o_orderkey in (select l_orderkey from lineitem group by l_orderkey having sum(l_quantity) > 300)
          and c_custkey = o_custkey and o_orderkey = l_orderkey
        group by c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice
        order by o_totalprice desc, o_orderdate limit 100)", 100},
    {19, R"(select sum(l_extendedprice * (1 - l_discount)) as revenue
        from lineitem, part
        where (p_partkey = l_partkey and p_brand = 'Brand#12' and p_container in ('SM CASE', 'SM BOX', 'SM PACK', 'SM PKG')
               and l_quantity >= 1 and l_quantity <= 1 + 10 and p_size between 1 and 5
               and l_shipmode in ('AIR', 'AIR REG') and l_shipinstruct = 'DELIVER IN PERSON')
           or (p_partkey = l_partkey and p_brand = 'Brand#23' and p_container in ('MED BAG', 'MED BOX', 'MED PKG', 'MED PACK')
               and l_quantity >= 10 and l_quantity <= 10 + 10 and p_size between 1 and 10
               and l_shipmode in ('AIR', 'AIR REG') and l_shipinstruct = 'DELIVER IN PERSON')
           or (p_partkey = l_partkey and p_brand = 'Brand#34' and p_container in ('LG CASE', 'LG BOX', 'LG PACK', 'LG PKG')
               and l_quantity >= 20 and l_quantity <= 20 + 10 and p_size between 1 and 15
               and l_shipmode in ('AIR', 'AIR REG') and l_shipinstruct = 'DELIVER IN PERSON'))", std::nullopt},
    {20, R"(select s_name, s_address from supplier, nation
        where s_suppkey in (select ps_suppkey from partsupp
                            where ps_partkey in (select p_partkey from part where p_name like 'forest%')
                              and ps_availqty > (select 0.5 * sum(l_quantity) from lineitem
                                                 where l_partkey = ps_partkey and l_suppkey = ps_suppkey
                                                   and l_shipdate >= '1994-01-01' and l_shipdate < '1995-01-01'))
          and s_nationkey = n_nationkey and n_name = 'CANADA'
        order by s_name)", std::nullopt},
    {21, R"(select s_name, count(*) as numwait
        from supplier, lineitem l1, orders, nation
        where s_suppkey = l1.l_suppkey and o_orderkey = l1.l_orderkey and o_orderstatus = 'F'
          and l1.l_receiptdate > l1.l_commitdate
          and exists (select * from lineitem l2 where l2.l_orderkey = l1.l_orderkey and l2.l_suppkey <> l1.l_suppkey)
          and not exists (select * from lineitem l3 where l3.l_orderkey = l1.l_orderkey
                            and l3.l_suppkey <> l1.l_suppkey and l3.l_receiptdate > l3.l_commitdate)
          and s_nationkey = n_nationkey and n_name = 'SAUDI ARABIA'
        group by s_name order by numwait desc, s_name limit 100)", 100},
    {22, R"(select cntrycode, count(*) as numcust, sum(c_acctbal) as totacctbal
        from (select substring(c_phone, 1, 2) as cntrycode, c_acctbal from customer
              where c_acctbal > (select avg(c_acctbal) from
                                   (select c_acctbal, substring(c_phone, 1, 2) as code from customer) as codes
                                 where c_acctbal > 0.00 and code in ('13', '31', '23', '29', '30', '18', '17'))
                and not exists (select * from orders where o_custkey = c_custkey)) as custsale
        where cntrycode in ('13', '31', '23', '29', '30', '18', '17')
        group by cntrycode order by cntrycode)", std::nullopt},
};

// Covers breadth rather than detail: every row must be accepted, and only the limit and the
// presence of a FROM clause are compared. The ASSERT lines return from the test at the first
// failure, so a query that does not parse hides the results of the rows after it, while a wrong
// limit is reported and the loop goes on.
TEST(SqlParserTpch, AllQueriesParse) {
  // The array takes its size from its initializer, so a deleted row would otherwise just shorten
  // the loop and still pass. This counts rows only; it does not check that the numbers run from 1
  // to 22.
  ASSERT_EQ(std::size(kQueries), 22u);
  for (const auto& q : kQueries) {
    // The result stays in a local for the whole iteration because the pointers taken from it below
    // refer into the tree it owns.
    auto r = parse_statement(q.sql);
    // Stops before the result is dereferenced, as a failed parse has an error but no statement.
    // The parser's message is printed with the query number, since the loop would otherwise not
    // show which text was refused.
    ASSERT_TRUE(r.ok()) << "Q" << q.number << ": " << r.error().message;
    // Null when the top-level statement is of another kind, which is the case for a query that
    // opens with WITH. The next line deals with that case before the pointer is checked.
    const SelectStatement* s = r->as<SelectStatement>();
    // Q15 is the one query that starts with WITH. It parses to a Cte node wrapping the real query,
    // so the checks move on to its main statement: there the select reads from supplier and
    // revenue0, and its limit is empty. For the other rows the cast gives null and the pointer
    // from the line above stays.
    if (const auto* cte = r->as<SqlStatement::Cte>()) s = cte->main->as<SelectStatement>();
    // Catches both ways of ending without a select, a top-level statement of some other kind and a
    // Cte whose main part is not a select. The two checks below dereference this pointer.
    ASSERT_TRUE(s) << "Q" << q.number;
    // Compares two optionals, so it works in both directions: Q2 must give 100, and Q1 must give
    // no value at all. A parser that invented a default limit would fail here, as would one that
    // dropped the clause.
    EXPECT_EQ(s->limit, q.limit) << "Q" << q.number;
    // All the queries read from at least one table or derived table, so a missing FROM would mean
    // that part of the text was accepted but lost.
    EXPECT_TRUE(s->from) << "Q" << q.number;
  }
}

// Checks the tree itself for three queries, where the loop above would still pass if an aggregate,
// a join kind or a DISTINCT were recorded wrongly. The debug_text comparisons are exact, so
// renaming a field or changing the printed form of an aggregate breaks them even when the parse is
// right.
TEST(SqlParserTpch, ShapesThatLaterStagesRelyOn) {
  // Kept in a named variable because the reference below points into it; binding that reference to
  // a temporary result would leave it dangling.
  auto q1 = parse_statement(kQueries[0].sql);
  ASSERT_TRUE(q1.ok());
  const auto& s1 = *q1->as<SelectStatement>();
  // Two grouping columns and eight aggregates: four sums, three averages and one count. The
  // indexes 2 and 9 used below are the first and the last of those aggregates.
  EXPECT_EQ(s1.columns.size(), 10u);
  // The vector comparison is sensitive to order and length, so the keys must be stored as written
  // in the GROUP BY, as plain names.
  EXPECT_EQ(s1.group_by, (std::vector<std::string>{"l_returnflag", "l_linestatus"}));
  // A sum over a bare column stores the column's name and its alias as separate fields. The items
  // that sum an arithmetic expression, such as sum_charge, are counted above but their form is not
  // checked.
  EXPECT_EQ(debug_text(s1.columns[2]), "Aggregate { func: Sum, column: Some(\"l_quantity\"), distinct: false, alias: Some(\"sum_qty\") }");
  // The star of count(*) is recorded as no column at all. That keeps it apart from count(column),
  // which in SQL skips nulls and so can give a smaller number.
  EXPECT_EQ(debug_text(s1.columns[9]), "Aggregate { func: Count, column: None, distinct: false, alias: Some(\"count_order\") }");

  // Index 12 is Q13, whose outer query groups the result of an inner one. The join to check is in
  // the inner query.
  auto q13 = parse_statement(kQueries[12].sql);
  ASSERT_TRUE(q13.ok());
  // Walks from the outer select to its FROM item, which is the derived table c_orders, and on to
  // the select inside it. The outer level has no join of its own, so looking for one there would
  // find nothing.
  const auto& inner = *q13->as<SelectStatement>()->from->as<FromItem::Subquery>()->stmt->as<SelectStatement>();
  // An ASSERT, since the next line reads joins[0] and must not run on an empty list.
  ASSERT_EQ(inner.joins.size(), 1u);
  // The text says "left outer join", so the optional word OUTER must not change the kind. With an
  // inner join, customers without orders would drop out and the group with a count of zero would
  // be lost.
  EXPECT_EQ(inner.joins[0].join_type, JoinType::Left);

  // Index 15 is Q16, used because it has a count(distinct ...).
  auto q16 = parse_statement(kQueries[15].sql);
  ASSERT_TRUE(q16.ok());
  // Item 3 follows p_brand, p_type and p_size. The DISTINCT must end up in the flag and not in the
  // column name; without it, a supplier matching several rows of one group would be counted more
  // than once.
  EXPECT_EQ(debug_text(q16->as<SelectStatement>()->columns[3]),
            "Aggregate { func: Count, column: Some(\"ps_suppkey\"), distinct: true, alias: Some(\"supplier_cnt\") }");
}

}  // namespace
}  // namespace zarn::sql
