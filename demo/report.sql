/*<title>Sales by region</title><comments>Orders and revenue of the week, best region first</comments><chart type="bar" y="Orders" title="Orders by region" height="220"/>*/
select r.name as Region,
       count(o.id) as Orders,
       printf('%.2f', sum(o.quantity * p.price)) as Revenue
from orders o
join customers c on c.id = o.customer_id
join regions r on r.id = c.region_id
join products p on p.id = o.product_id
group by r.name
order by sum(o.quantity * p.price) desc;

/*<title>Top five customers</title><footnote>Source: the demo database of scripts/demo</footnote>*/
select c.name as Customer,
       r.name as Region,
       printf('%.2f', sum(o.quantity * p.price)) as Spent
from orders o
join customers c on c.id = o.customer_id
join regions r on r.id = c.region_id
join products p on p.id = o.product_id
group by c.id
order by sum(o.quantity * p.price) desc
limit 5
