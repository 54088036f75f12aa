-- The price list that the demo attaches as a CSV file.
select name as Product, printf('%.2f', price) as Price from products order by name;
