package main

import (
	"fmt"
	"regexp"
	"strconv"
	"strings"
)

// The statements are answered by MariaDB, which reads the standard forms of what the SQL
// Server dialect writes differently:
//   OFFSET x ROWS FETCH NEXT n ROWS ONLY   ->  LIMIT n OFFSET x
//   SELECT TOP n ...                        ->  SELECT ... LIMIT n
//   [name]                                  ->  "name" (MariaDB runs with ANSI_QUOTES)
// Parameters (@name) become literals: numbers as numbers, text as hexadecimal literals
// converted to utf8mb4, so that no value can change what a statement does.

var (
	fetchRe = regexp.MustCompile(`(?is)\bOFFSET\s+(\S+?)\s+ROWS?\s+FETCH\s+(?:NEXT|FIRST)\s+(\S+?)\s+ROWS?\s+ONLY\b`)
	topRe   = regexp.MustCompile(`(?is)^(\s*SELECT\s+(?:DISTINCT\s+)?)TOP\s*(?:\(\s*(\S+?)\s*\)|(\S+))\s+(.*)$`)
	declRe  = regexp.MustCompile(`@[A-Za-z0-9_#$@]+`)
)

func syntaxError(format string, args ...any) error {
	return &sqlError{Number: 102, State: 1, Class: 15, Text: fmt.Sprintf(format, args...)}
}

// paramNames lists the names declared in a parameter list such as "@P1 nvarchar(4000),@P2 int".
func paramNames(decl string) []string {
	names := declRe.FindAllString(decl, -1)
	for i := range names {
		names[i] = strings.ToLower(names[i])
	}
	return names
}

// statement is a translated statement: its kind and the text for MariaDB.
type statement struct {
	Verb string // "SELECT", "UPDATE" or "SET"
	SQL  string
}

// translate turns one statement of the SQL Server dialect, with its parameters, into MariaDB's.
func translate(text string, params map[string]value) (statement, error) {
	text = strings.TrimSpace(text)
	for strings.HasSuffix(text, ";") {
		text = strings.TrimSpace(strings.TrimSuffix(text, ";"))
	}
	verb := strings.ToUpper(firstWord(text))
	switch verb {
	case "SELECT", "UPDATE", "SET":
	case "":
		return statement{}, syntaxError("Incorrect syntax: empty statement.")
	default:
		return statement{}, &sqlError{Number: 2812, State: 62, Class: 16,
			Text: fmt.Sprintf("Statement %q is not supported by this server.", firstWord(text))}
	}
	if verb == "SET" {
		return statement{Verb: verb}, nil
	}

	// Integer positions (TOP, OFFSET, FETCH) take numbers: a parameter there must be one.
	var err error
	intAt := func(tok string) string {
		if err != nil {
			return tok
		}
		if strings.HasPrefix(tok, "@") {
			v, ok := params[strings.ToLower(tok)]
			if !ok {
				err = undeclared(tok)
				return tok
			}
			if v.Kind == valNull && describing(params) {
				return "0"
			}
			tok = v.String()
			if v.Kind == valString {
				tok = strings.TrimSpace(v.Str)
			}
		}
		n, perr := strconv.ParseInt(tok, 10, 64)
		if perr != nil || n < 0 {
			err = &sqlError{Number: 10744, State: 1, Class: 16,
				Text: fmt.Sprintf("The number of rows provided for a TOP, OFFSET or FETCH clause must be a non-negative integer, not %q.", tok)}
			return tok
		}
		return strconv.FormatInt(n, 10)
	}
	limit := ""
	if m := fetchRe.FindStringSubmatchIndex(text); m != nil {
		offset, count := text[m[2]:m[3]], text[m[4]:m[5]]
		limit = " LIMIT " + intAt(count) + " OFFSET " + intAt(offset)
		text = strings.TrimSpace(text[:m[0]] + text[m[1]:])
	}
	if verb == "SELECT" {
		if m := topRe.FindStringSubmatch(text); m != nil {
			if limit != "" {
				return statement{}, syntaxError("A TOP can not be used in the same query as an OFFSET.")
			}
			n := m[2]
			if n == "" {
				n = m[3]
			}
			limit = " LIMIT " + intAt(n)
			text = m[1] + m[4]
		}
	}
	if err != nil {
		return statement{}, err
	}
	sql, err := substitute(text, params)
	if err != nil {
		return statement{}, err
	}
	return statement{Verb: verb, SQL: sql + limit}, nil
}

// describeKey marks the parameters of a statement run only to learn its columns: every
// value is NULL, and a row count NULL counts as 0.
const describeKey = "@\x00describe"

func describing(params map[string]value) bool {
	_, ok := params[describeKey]
	return ok
}

// describeParams gives every declared name the value NULL.
func describeParams(names []string) map[string]value {
	m := map[string]value{describeKey: {}}
	for _, n := range names {
		m[n] = value{}
	}
	return m
}

func firstWord(s string) string {
	s = strings.TrimLeft(s, " \t\r\n(")
	end := strings.IndexFunc(s, func(r rune) bool {
		return !(r >= 'A' && r <= 'Z' || r >= 'a' && r <= 'z' || r == '_')
	})
	if end < 0 {
		return s
	}
	return s[:end]
}

func undeclared(name string) error {
	return &sqlError{Number: 137, State: 2, Class: 15, Text: fmt.Sprintf("Must declare the scalar variable %q.", name)}
}

// substitute replaces the parameters of text by literals, leaving quoted texts and comments
// as they are, and writes bracketed names in double quotes.
func substitute(text string, params map[string]value) (string, error) {
	var out strings.Builder
	for i := 0; i < len(text); {
		c := text[i]
		switch {
		case c == '\'' || c == '"':
			j := closeQuote(text, i, c)
			if j < 0 {
				return "", syntaxError("Unclosed quotation mark after the character string %s.", text[i:])
			}
			out.WriteString(text[i : j+1])
			i = j + 1
		case c == '[':
			j := strings.IndexByte(text[i:], ']')
			if j < 0 {
				return "", syntaxError("Unclosed bracket in %s.", text[i:])
			}
			out.WriteString(`"` + strings.ReplaceAll(text[i+1:i+j], `"`, `""`) + `"`)
			i += j + 1
		case c == '-' && strings.HasPrefix(text[i:], "--"):
			j := strings.IndexByte(text[i:], '\n')
			if j < 0 {
				j = len(text) - i
			}
			out.WriteString(text[i : i+j])
			i += j
		case c == '/' && strings.HasPrefix(text[i:], "/*"):
			j := strings.Index(text[i+2:], "*/")
			if j < 0 {
				return "", syntaxError("Missing end comment mark '*/'.")
			}
			out.WriteString(text[i : i+j+4])
			i += j + 4
		case c == '@':
			if strings.HasPrefix(text[i:], "@@") {
				return "", &sqlError{Number: 2812, State: 62, Class: 16, Text: "System variables are not supported by this server."}
			}
			name := declRe.FindString(text[i:])
			v, ok := params[strings.ToLower(name)]
			if !ok {
				return "", undeclared(name)
			}
			out.WriteString(literal(v))
			i += len(name)
		case c == ';':
			return "", syntaxError("Only one statement per request is supported by this server.")
		default:
			out.WriteByte(c)
			i++
		}
	}
	return out.String(), nil
}

// closeQuote returns the index of the quote that ends the quoted text starting at i (a
// doubled quote stands for itself), or -1.
func closeQuote(s string, i int, q byte) int {
	for j := i + 1; j < len(s); j++ {
		if s[j] == q {
			if j+1 < len(s) && s[j+1] == q {
				j++
				continue
			}
			return j
		}
	}
	return -1
}

// literal renders a value for MariaDB.
func literal(v value) string {
	switch v.Kind {
	case valNull:
		return "NULL"
	case valInt, valFloat, valText:
		return v.String()
	case valBinary:
		if len(v.Bin) == 0 {
			return "X''"
		}
		return fmt.Sprintf("X'%X'", v.Bin)
	default:
		if v.Str == "" {
			return "''"
		}
		return fmt.Sprintf("CONVERT(X'%X' USING utf8mb4)", v.Str)
	}
}
