#pragma once

// The pinyin sentences the typing benchmarks replay.
namespace wendrake::bench {

inline char const* const kPinyinSentences[] = {
    "nihaoshijie",          "jintiantianqibucuo",      "womenqugongyuansanbuba",
    "zhegewentihenjiandan", "qingbangwokanyixia",      "mingtianjianmian",
    "woxihuanxuexiyingyu",  "zhongguodelishihenchangjiu", "tashiwodehaopengyou",
    "xiexienidebangzhu",    "zhebenshufeichangyouqu",  "womenyaonulixuexi",
    "dianhuahaomashiduoshao", "xiawuyiqiqukafeiguan",  "zhegechengshihenpiaoliang",
    "wodejiazaibeijing",    "gongzuohenmangdanshihenkaixin", "qingzaishuoyibian",
    "huochezhanzainali",    "zaijianmingtianjian",
};

}  // namespace wendrake::bench
