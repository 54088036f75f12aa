-- Sample data of the Pellora demo: a small mail-order business with regions,
-- customers, products and a week of orders. Loaded into a fresh SQLite file
-- by scripts/demo.
create table regions (
    id integer primary key,
    name text not null
);

create table customers (
    id integer primary key,
    name text not null,
    region_id integer not null references regions(id)
);

create table products (
    id integer primary key,
    name text not null,
    price numeric not null
);

create table orders (
    id integer primary key,
    customer_id integer not null references customers(id),
    product_id integer not null references products(id),
    quantity integer not null,
    ordered_on text not null
);

insert into regions (id, name) values
    (1, 'North'), (2, 'South'), (3, 'East'), (4, 'West');

insert into customers (id, name, region_id) values
    (1, 'Alder & Co', 1),
    (2, 'Birch Outfitters', 2),
    (3, 'Cedar Cafe', 3),
    (4, 'Dogwood Design', 4),
    (5, 'Elm Street Books', 1),
    (6, 'Fir Tree Florists', 2),
    (7, 'Ginkgo Games', 3),
    (8, 'Hazel Hardware', 4);

insert into products (id, name, price) values
    (1, 'Notebook A5', 4.50),
    (2, 'Fountain pen', 24.00),
    (3, 'Desk lamp', 39.90),
    (4, 'Paper clips (box)', 1.20),
    (5, 'Filing cabinet', 129.00);

insert into orders (customer_id, product_id, quantity, ordered_on) values
    (1, 1, 40, '2024-05-06'), (1, 2, 5, '2024-05-07'), (2, 3, 3, '2024-05-06'),
    (2, 4, 120, '2024-05-08'), (3, 1, 15, '2024-05-07'), (3, 5, 1, '2024-05-09'),
    (4, 3, 6, '2024-05-06'), (4, 2, 2, '2024-05-10'), (5, 1, 60, '2024-05-08'),
    (5, 4, 30, '2024-05-09'), (6, 5, 2, '2024-05-07'), (6, 2, 4, '2024-05-10'),
    (7, 3, 8, '2024-05-08'), (7, 1, 25, '2024-05-09'), (8, 5, 3, '2024-05-06'),
    (8, 4, 200, '2024-05-10');
