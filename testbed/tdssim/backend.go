package main

import (
	"bytes"
	"context"
	"encoding/xml"
	"fmt"
	"os/exec"
	"regexp"
	"strconv"
	"strings"
	"time"
)

// backend answers statements from a MariaDB server through its command-line client in XML
// mode, which tells NULL from the text "NULL".
type backend struct {
	client   string // the mariadb program
	socket   string // the server's unix socket; the client logs in as root
	database string
	timeout  time.Duration
}

// result of one statement: the columns and rows of a query, or the count of changed rows.
type result struct {
	Cols     []column
	Rows     [][]*string
	Affected int64
}

type xmlField struct {
	Name  string `xml:"name,attr"`
	Nil   string `xml:"http://www.w3.org/2001/XMLSchema-instance nil,attr"`
	Value string `xml:",chardata"`
}

type xmlResultset struct {
	Rows []struct {
		Fields []xmlField `xml:"field"`
	} `xml:"row"`
}

// Session settings: the quoting rules of the SQL Server dialect.
const sessionSetup = "SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES,NO_BACKSLASH_ESCAPES');\n"

// run sends a script to the client; returns its result sets.
func (b *backend) run(script string) ([]xmlResultset, error) {
	ctx, cancel := context.WithTimeout(context.Background(), b.timeout)
	defer cancel()
	// Binary mode: the client takes the statements as they are, with none of its own
	// backslash commands.
	cmd := exec.CommandContext(ctx, b.client, "--no-defaults", "--protocol=socket", "--socket="+b.socket,
		"-u", "root", "--xml", "--binary-mode", "--default-character-set=utf8mb4", b.database)
	cmd.Stdin = strings.NewReader(sessionSetup + script)
	var stdout, stderr bytes.Buffer
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	if err := cmd.Run(); err != nil {
		return nil, clientError(stderr.String(), err)
	}
	var sets []xmlResultset
	for _, doc := range strings.Split(stdout.String(), "<?xml") {
		if strings.TrimSpace(doc) == "" {
			continue
		}
		if i := strings.Index(doc, "?>"); i >= 0 {
			doc = doc[i+2:]
		}
		var rs xmlResultset
		if err := xml.Unmarshal([]byte(doc), &rs); err != nil {
			return nil, fmt.Errorf("reading the database's answer: %v", err)
		}
		sets = append(sets, rs)
	}
	return sets, nil
}

var clientErrRe = regexp.MustCompile(`ERROR (\d+) \(\w+\)(?: at line \d+)?: (.*)`)

// clientError turns the client's message into an error of the server's own.
func clientError(stderr string, err error) error {
	if m := clientErrRe.FindStringSubmatch(stderr); m != nil {
		n, _ := strconv.Atoi(m[1])
		return &sqlError{Number: int32(n), State: 1, Class: 16, Text: strings.TrimSpace(m[2])}
	}
	return &sqlError{Number: 50000, State: 1, Class: 16,
		Text: fmt.Sprintf("database unavailable: %v %s", err, strings.TrimSpace(stderr))}
}

// query runs a SELECT. The rows go through a temporary table so that the columns are known
// (with their types) even when no row comes back.
func (b *backend) query(sql string) (*result, error) {
	// Each statement ends on a line of its own: a statement may end in a line comment.
	sets, err := b.run("CREATE TEMPORARY TABLE tdssim_result AS " + sql + "\n;\n" +
		"SHOW COLUMNS FROM tdssim_result;\nSELECT * FROM tdssim_result;\n")
	if err != nil {
		return nil, err
	}
	if len(sets) != 2 {
		return nil, fmt.Errorf("the database gave %d result sets for one query", len(sets))
	}
	res := &result{}
	for _, r := range sets[0].Rows {
		var name, typ string
		for _, f := range r.Fields {
			switch f.Name {
			case "Field":
				name = f.Value
			case "Type":
				typ = f.Value
			}
		}
		res.Cols = append(res.Cols, columnOf(name, typ))
	}
	for _, r := range sets[1].Rows {
		if len(r.Fields) != len(res.Cols) {
			return nil, fmt.Errorf("a row of %d fields for %d columns", len(r.Fields), len(res.Cols))
		}
		row := make([]*string, len(r.Fields))
		for i, f := range r.Fields {
			if f.Nil != "true" {
				v := f.Value
				row[i] = &v
			}
		}
		res.Rows = append(res.Rows, row)
	}
	return res, nil
}

// exec runs a statement that changes rows; returns how many it changed.
func (b *backend) exec(sql string) (*result, error) {
	sets, err := b.run(sql + "\n;\nSELECT ROW_COUNT() AS n;\n")
	if err != nil {
		return nil, err
	}
	if len(sets) != 1 || len(sets[0].Rows) != 1 || len(sets[0].Rows[0].Fields) != 1 {
		return nil, fmt.Errorf("no row count from the database")
	}
	n, err := strconv.ParseInt(sets[0].Rows[0].Fields[0].Value, 10, 64)
	if err != nil {
		return nil, err
	}
	return &result{Affected: n}, nil
}

var sizedTypeRe = regexp.MustCompile(`^(?:var)?char\((\d+)\)`)

// columnOf maps a MariaDB column type to the one sent: integers as int or bigint, short
// character columns as nvarchar(n), everything else as nvarchar(max) text.
func columnOf(name, typ string) column {
	t := strings.ToLower(typ)
	switch {
	case strings.HasPrefix(t, "bigint"), strings.HasPrefix(t, "int") && strings.Contains(t, "unsigned"):
		return column{Name: name, Kind: colInt8}
	case strings.HasPrefix(t, "int"), strings.HasPrefix(t, "smallint"), strings.HasPrefix(t, "tinyint"),
		strings.HasPrefix(t, "mediumint"):
		return column{Name: name, Kind: colInt4}
	}
	if m := sizedTypeRe.FindStringSubmatch(t); m != nil {
		if n, err := strconv.Atoi(m[1]); err == nil && n > 0 && n <= 4000 {
			return column{Name: name, Kind: colText, MaxChars: n}
		}
	}
	return column{Name: name, Kind: colText}
}
